// The value types that describe one camera image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace grabline {

// An instant kept in UTC, with the local zone's offset at that instant.
struct DateTime {
    std::int64_t unix_seconds = 0;  // whole seconds since the Unix epoch (UTC)
    std::uint32_t nanoseconds = 0;  // 0..999'999'999
    std::int32_t utc_offset_seconds = 0;

    // The host's clock, in its local time zone.
    static DateTime now_local();
    // The host's clock in UTC (offset 0).
    static DateTime now_utc();
    // Seconds since the epoch: whole seconds plus nanoseconds × 1e-9.
    double to_unix_f64() const {
        return static_cast<double>(unix_seconds) + static_cast<double>(nanoseconds) * 1e-9;
    }
    // RFC 3339 text of the instant, e.g. "2026-12-14T15:10:30.123456789+00:00" (offset shown as kept).
    std::string to_rfc3339() const;

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

enum class Endianness : std::uint8_t { Little = 0, Big = 1 };

enum class PixelFormatKind : std::uint8_t {
    RGB8,
    RGBA8,
    RGB16,
    RGBA16,
    BGR8,
    BGRA8,
    BGR16,
    BGRA16,
    MONO8,
    MONO16,
    BayerRGGB8,
    BayerBGGR8,
    BayerGBRG8,
    BayerGRBG8,
    BayerRGGB16,
    BayerBGGR16,
    BayerGBRG16,
    BayerGRBG16,
    YUV444,
    YUV422,
    YUV420,
    YUV411,
};

// A pixel layout; the byte order is meaningful only for the 16-bit layouts.
struct PixelFormat {
    PixelFormatKind kind = PixelFormatKind::MONO8;
    Endianness endianness = Endianness::Little;

    constexpr PixelFormat() = default;
    constexpr PixelFormat(PixelFormatKind k, Endianness e = Endianness::Little) : kind(k), endianness(e) {}

    static constexpr PixelFormat mono8() { return {PixelFormatKind::MONO8}; }
    static constexpr PixelFormat mono16(Endianness e) { return {PixelFormatKind::MONO16, e}; }

    // Whether this layout's samples are 16-bit (and so carry a byte order).
    constexpr bool has_endianness() const {
        switch (kind) {
            case PixelFormatKind::RGB16:
            case PixelFormatKind::RGBA16:
            case PixelFormatKind::BGR16:
            case PixelFormatKind::BGRA16:
            case PixelFormatKind::MONO16:
            case PixelFormatKind::BayerRGGB16:
            case PixelFormatKind::BayerBGGR16:
            case PixelFormatKind::BayerGBRG16:
            case PixelFormatKind::BayerGRBG16:
                return true;
            default:
                return false;
        }
    }
    constexpr bool operator==(const PixelFormat& o) const {
        return kind == o.kind && (!has_endianness() || endianness == o.endianness);
    }
};

// The layout's name ("MONO8", "BayerRGGB8", ...).
const char* pixel_format_name(PixelFormatKind kind);
// The printed form: the name, and "(Little)" or "(Big)" for 16-bit layouts.
std::string to_debug_text(PixelFormat f);
std::string to_debug_text(Endianness e);

// Region of interest on the sensor.
struct FrameROI {
    std::uint32_t xmin = 0;
    std::uint32_t ymin = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const FrameROI&, const FrameROI&) = default;
};
// "FrameROI { xmin: 0, ymin: 0, width: 640, height: 480 }".
std::string to_debug_text(const FrameROI& roi);

// One camera image as the driver delivered it. Row r starts at byte r × stride; image_data may
// hold extra bytes after the last row.
struct Frame {
    std::vector<std::uint8_t> image_data;
    std::uint64_t frame_number = 0;
    FrameROI roi;
    std::uint32_t stride = 0;
    std::optional<DateTime> device_timestamp;
    DateTime host_timestamp;
    PixelFormat pixel_format;

    std::uint32_t width() const { return roi.width; }
    std::uint32_t height() const { return roi.height; }
};

}  // namespace grabline
