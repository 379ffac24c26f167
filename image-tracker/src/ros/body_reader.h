// Reads fields of a ROS 1 serialised body (little-endian) from a byte span. Every length that
// comes from the body is checked against the bytes that remain before anything is allocated, so a
// hostile count fails cleanly instead of asking for gigabytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace image_tracker::ros_side {

class BodyReader {
public:
    explicit BodyReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - pos_; }
    bool at_end() const { return pos_ == bytes_.size(); }

    template <class T>
    std::optional<T> scalar() {
        static_assert(std::endian::native == std::endian::little, "ROS bodies are little-endian");
        if (remaining() < sizeof(T)) return std::nullopt;
        T v;
        std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }

    std::optional<std::string> string() {
        auto n = scalar<std::uint32_t>();
        if (!n || *n > remaining()) return std::nullopt;
        std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), *n);
        pos_ += *n;
        return s;
    }

    // `count` float64 values; with no count given, a uint32 count comes first.
    std::optional<std::vector<double>> doubles(std::optional<std::uint32_t> count = std::nullopt) {
        if (!count) {
            count = scalar<std::uint32_t>();
            if (!count) return std::nullopt;
        }
        if (*count > remaining() / sizeof(double)) return std::nullopt;
        std::vector<double> v(*count);
        if (*count != 0) std::memcpy(v.data(), bytes_.data() + pos_, *count * sizeof(double));
        pos_ += *count * sizeof(double);
        return v;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

}  // namespace image_tracker::ros_side
