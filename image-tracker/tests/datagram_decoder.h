// An independent reader of the realtime datagram, written from its byte layout (little-endian):
// header of 58 bytes (name length, name in 29 bytes, 8 zero bytes, f64 time stamp, i32 frame
// number, i32 point count, i32 zero), then 58 bytes per point (f64 x, y, area, slope,
// eccentricity, u8 has-slope, u8 raw value, f64 mean, f64 mean of squares).
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_decoder {

struct Point {
    double x, y, area, slope, eccentricity;
    std::uint8_t has_slope, raw_value;
    double mean_at_peak, meansq_at_peak;
};

struct Datagram {
    std::string name;
    std::uint64_t reserved = 0;
    double timestamp = 0;
    std::int32_t frame_number = 0;
    std::int32_t trailing = 0;
    std::vector<Point> points;
};

template <class T>
T read_le(const std::vector<std::uint8_t>& b, std::size_t at) {
    if (at + sizeof(T) > b.size()) throw std::runtime_error("datagram too short");
    // Assemble from bytes explicitly so the reader does not depend on the host's byte order.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
    T out;
    if constexpr (sizeof(T) == 8) {
        std::memcpy(&out, &v, 8);
    } else if constexpr (sizeof(T) == 4) {
        std::uint32_t w = static_cast<std::uint32_t>(v);
        std::memcpy(&out, &w, 4);
    } else {
        std::uint8_t w = static_cast<std::uint8_t>(v);
        std::memcpy(&out, &w, 1);
    }
    return out;
}

inline Datagram decode(const std::vector<std::uint8_t>& b) {
    Datagram d;
    std::uint8_t len = read_le<std::uint8_t>(b, 0);
    if (len > 29) throw std::runtime_error("name too long");
    d.name.assign(b.begin() + 1, b.begin() + 1 + len);
    d.reserved = read_le<std::uint64_t>(b, 30);
    d.timestamp = read_le<double>(b, 38);
    d.frame_number = read_le<std::int32_t>(b, 46);
    std::int32_t n = read_le<std::int32_t>(b, 50);
    d.trailing = read_le<std::int32_t>(b, 54);
    if (n < 0 || b.size() != 58u + 58u * static_cast<std::size_t>(n)) throw std::runtime_error("bad length");
    for (std::int32_t i = 0; i < n; ++i) {
        std::size_t o = 58 + 58 * static_cast<std::size_t>(i);
        d.points.push_back(Point{read_le<double>(b, o), read_le<double>(b, o + 8), read_le<double>(b, o + 16),
                                 read_le<double>(b, o + 24), read_le<double>(b, o + 32),
                                 read_le<std::uint8_t>(b, o + 40), read_le<std::uint8_t>(b, o + 41),
                                 read_le<double>(b, o + 42), read_le<double>(b, o + 50)});
    }
    return d;
}

}  // namespace testing_decoder
