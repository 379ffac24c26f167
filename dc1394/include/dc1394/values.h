// libdc1394's values that cross the binding's face, kept as their numbers so that only the
// binding's sources include the library's header (which checks each number against it).
#pragma once

#include <cstdint>
#include <optional>

#include "grabline/pixel_format.h"

namespace dc1394 {

using VideoMode = std::uint32_t;
using ColorCoding = std::uint32_t;
using ColorFilter = std::uint32_t;
using Switch = std::uint32_t;
using CapturePolicy = std::uint32_t;
using Feature = std::uint32_t;

inline constexpr VideoMode VIDEO_MODE_FORMAT7_0 = 88;
inline constexpr ColorCoding COLOR_CODING_MONO8 = 352;
inline constexpr ColorCoding COLOR_CODING_MONO16 = 357;
inline constexpr ColorCoding COLOR_CODING_RAW8 = 361;
inline constexpr ColorFilter COLOR_FILTER_RGGB = 512;
inline constexpr ColorFilter COLOR_FILTER_GBRG = 513;
inline constexpr ColorFilter COLOR_FILTER_GRBG = 514;
inline constexpr ColorFilter COLOR_FILTER_BGGR = 515;
inline constexpr Switch OFF = 0;
inline constexpr Switch ON = 1;
inline constexpr CapturePolicy CAPTURE_POLICY_WAIT = 672;
inline constexpr CapturePolicy CAPTURE_POLICY_POLL = 673;
inline constexpr Feature FEATURE_SHUTTER = 423;  // exposure
inline constexpr Feature FEATURE_GAIN = 424;

// The colour filter of a Bayer pattern, and the pattern of one of libdc1394's four filters.
ColorFilter color_filter(grabline::BayerPattern pattern);
std::optional<grabline::BayerPattern> bayer_pattern(ColorFilter filter);

}  // namespace dc1394
