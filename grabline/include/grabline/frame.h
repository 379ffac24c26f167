// The value types that describe one camera image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "grabline/image_buffers.h"
#include "grabline/pixel_format.h"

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

// Nanoseconds from `from` to `to` (negative when `to` is earlier); none when the difference
// does not fit in 64 bits, which instants echoed from outside can make happen.
std::optional<std::int64_t> nanos_between(const DateTime& from, const DateTime& to);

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
// hold extra bytes after the last row. A released frame hands its image storage back to its pool
// for later frames (see ImageData).
struct Frame {
    ImageData image_data;
    std::uint64_t frame_number = 0;
    FrameROI roi;
    std::uint32_t stride = 0;
    std::optional<DateTime> device_timestamp;
    DateTime host_timestamp;
    PixelFormat pixel_format;

    std::uint32_t width() const { return roi.width; }
    std::uint32_t height() const { return roi.height; }
};

// The bytes `frame` needs for its rows at its stride and layout (see the overload in
// pixel_format.h); its image_data must hold at least that many to be read.
inline std::uint64_t required_bytes(const Frame& frame) {
    return required_bytes(frame.pixel_format, frame.roi.width, frame.roi.height, frame.stride);
}

}  // namespace grabline
