/*
 * Turns libdc1394's numeric codes into text. Three tables of names are indexed by a code's
 * distance from the first value of its range, through one shared lookup, while status codes run
 * downwards from zero and have their own index step. The position of a string is its meaning, so
 * an entry inserted, dropped or moved renames the codes after it. The functions keep no state and
 * can be called in any order.
 */
#include <array>
#include <string>

#include "dc1394/error.h"

namespace dc1394 {

namespace {

// Index 0 stands for mode 64, so index 5, the 640x480 MONO8 entry, is mode 69 and index 24,
// FORMAT7_0, is mode 88.
constexpr std::array<const char*, 32> video_modes = {
    "DC1394_VIDEO_MODE_160x120_YUV444",   "DC1394_VIDEO_MODE_320x240_YUV422",
    "DC1394_VIDEO_MODE_640x480_YUV411",   "DC1394_VIDEO_MODE_640x480_YUV422",
    "DC1394_VIDEO_MODE_640x480_RGB8",     "DC1394_VIDEO_MODE_640x480_MONO8",
    "DC1394_VIDEO_MODE_640x480_MONO16",   "DC1394_VIDEO_MODE_800x600_YUV422",
    "DC1394_VIDEO_MODE_800x600_RGB8",     "DC1394_VIDEO_MODE_800x600_MONO8",
    "DC1394_VIDEO_MODE_1024x768_YUV422",  "DC1394_VIDEO_MODE_1024x768_RGB8",
    "DC1394_VIDEO_MODE_1024x768_MONO8",   "DC1394_VIDEO_MODE_800x600_MONO16",
    "DC1394_VIDEO_MODE_1024x768_MONO16",  "DC1394_VIDEO_MODE_1280x960_YUV422",
    "DC1394_VIDEO_MODE_1280x960_RGB8",    "DC1394_VIDEO_MODE_1280x960_MONO8",
    "DC1394_VIDEO_MODE_1600x1200_YUV422", "DC1394_VIDEO_MODE_1600x1200_RGB8",
    "DC1394_VIDEO_MODE_1600x1200_MONO8",  "DC1394_VIDEO_MODE_1280x960_MONO16",
    "DC1394_VIDEO_MODE_1600x1200_MONO16", "DC1394_VIDEO_MODE_EXIF",
    "DC1394_VIDEO_MODE_FORMAT7_0",        "DC1394_VIDEO_MODE_FORMAT7_1",
    "DC1394_VIDEO_MODE_FORMAT7_2",        "DC1394_VIDEO_MODE_FORMAT7_3",
    "DC1394_VIDEO_MODE_FORMAT7_4",        "DC1394_VIDEO_MODE_FORMAT7_5",
    "DC1394_VIDEO_MODE_FORMAT7_6",        "DC1394_VIDEO_MODE_FORMAT7_7",
};

// Starts at 352, so RAW8 at index 9 is 361 and the last entry is 362.
constexpr std::array<const char*, 11> color_codings = {
    "DC1394_COLOR_CODING_MONO8",  "DC1394_COLOR_CODING_YUV411",  "DC1394_COLOR_CODING_YUV422",
    "DC1394_COLOR_CODING_YUV444", "DC1394_COLOR_CODING_RGB8",    "DC1394_COLOR_CODING_MONO16",
    "DC1394_COLOR_CODING_RGB16",  "DC1394_COLOR_CODING_MONO16S", "DC1394_COLOR_CODING_RGB16S",
    "DC1394_COLOR_CODING_RAW8",   "DC1394_COLOR_CODING_RAW16",
};

constexpr std::array<const char*, 4> color_filters = {
    "DC1394_COLOR_FILTER_RGGB",
    "DC1394_COLOR_FILTER_GBRG",
    "DC1394_COLOR_FILTER_GRBG",
    "DC1394_COLOR_FILTER_BGGR",
};

// Status codes from 0 down to -39.
constexpr std::array<const char*, 40> error_codes = {
    "DC1394_SUCCESS",
    "DC1394_FAILURE",
    "DC1394_NOT_A_CAMERA",
    "DC1394_FUNCTION_NOT_SUPPORTED",
    "DC1394_CAMERA_NOT_INITIALIZED",
    "DC1394_MEMORY_ALLOCATION_FAILURE",
    "DC1394_TAGGED_REGISTER_NOT_FOUND",
    "DC1394_NO_ISO_CHANNEL",
    "DC1394_NO_BANDWIDTH",
    "DC1394_IOCTL_FAILURE",
    "DC1394_CAPTURE_IS_NOT_SET",
    "DC1394_CAPTURE_IS_RUNNING",
    "DC1394_RAW1394_FAILURE",
    "DC1394_FORMAT7_ERROR_FLAG_1",
    "DC1394_FORMAT7_ERROR_FLAG_2",
    "DC1394_INVALID_ARGUMENT_VALUE",
    "DC1394_REQ_VALUE_OUTSIDE_RANGE",
    "DC1394_INVALID_FEATURE",
    "DC1394_INVALID_VIDEO_FORMAT",
    "DC1394_INVALID_VIDEO_MODE",
    "DC1394_INVALID_FRAMERATE",
    "DC1394_INVALID_TRIGGER_MODE",
    "DC1394_INVALID_TRIGGER_SOURCE",
    "DC1394_INVALID_ISO_SPEED",
    "DC1394_INVALID_IIDC_VERSION",
    "DC1394_INVALID_COLOR_CODING",
    "DC1394_INVALID_COLOR_FILTER",
    "DC1394_INVALID_CAPTURE_POLICY",
    "DC1394_INVALID_ERROR_CODE",
    "DC1394_INVALID_BAYER_METHOD",
    "DC1394_INVALID_VIDEO1394_DEVICE",
    "DC1394_INVALID_OPERATION_MODE",
    "DC1394_INVALID_TRIGGER_POLARITY",
    "DC1394_INVALID_FEATURE_MODE",
    "DC1394_INVALID_LOG_TYPE",
    "DC1394_INVALID_BYTE_ORDER",
    "DC1394_INVALID_STEREO_METHOD",
    "DC1394_BASLER_NO_MORE_SFF_CHUNKS",
    "DC1394_BASLER_CORRUPTED_SFF_CHUNK",
    "DC1394_BASLER_UNKNOWN_SFF_CHUNK",
};

// Both arguments share the type V, so callers pass first as an unsigned literal to match their
// value. Comparing before subtracting keeps the offset from going below zero. With the 32 video
// modes, 95 gives offset 31 and the last name, while 96 gives 32 and falls through.
template <std::size_t N, class V>
std::string lookup(const std::array<const char*, N>& table, V first, V value) {
    // Values outside the table print as their number rather than reading past its ends.
    if (value >= first && static_cast<std::uint64_t>(value - first) < N) return table[value - first];
    return std::to_string(value);
}

}  // namespace

std::string video_mode_name(std::uint32_t mode) { return lookup(video_modes, 64u, mode); }
std::string color_coding_name(std::uint32_t coding) { return lookup(color_codings, 352u, coding); }
std::string color_filter_name(std::uint32_t filter) { return lookup(color_filters, 512u, filter); }

// Negating the code gives the index: -1 yields entry 1, DC1394_FAILURE, and -39 the last one.
// Positive codes and anything from -40 down come back as digits.
std::string error_code_name(std::int32_t code) {
    // The size is cast to a signed type before it is negated. Left unsigned, it would wrap to a
    // huge number and code 0 would fail the comparison.
    if (code <= 0 && code > -static_cast<std::int32_t>(error_codes.size())) return error_codes[-code];
    return std::to_string(code);
}

// Both numbers are written in decimal, so unit 0 and guid 1234 give "dc1394camera_id_t { unit: 0,
// guid: 1234 }".
std::string camera_id_text(std::uint16_t unit, std::uint64_t guid) {
    return "dc1394camera_id_t { unit: " + std::to_string(unit) + ", guid: " + std::to_string(guid) + " }";
}

}  // namespace dc1394
