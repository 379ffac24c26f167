// The libdc1394 binding's error type and the printed names of libdc1394's values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvale/error.h"
#include "orvale/result.h"

namespace dc1394 {

// "DC1394_VIDEO_MODE_FORMAT7_0" and the like; a value outside libdc1394's lists prints as its
// number.
std::string video_mode_name(std::uint32_t mode);
std::string color_coding_name(std::uint32_t coding);
std::string color_filter_name(std::uint32_t filter);
std::string error_code_name(std::int32_t code);
// "dc1394camera_id_t { unit: 0, guid: 42 }".
std::string camera_id_text(std::uint16_t unit, std::uint64_t guid);

// A libdc1394 status code.
struct DC1394Error {
    static constexpr std::string_view name = "DC1394Error";
    std::int32_t code = 0;
    std::string text() const { return "DC1394Error: " + error_code_name(code); }
    std::string description() const { return "DC1394Error"; }
    std::string debug_payload() const { return error_code_name(code); }
};

struct ErrorTag {};
using Error = orvale::BasicError<ErrorTag, orvale::Msg, orvale::ParseIntError, orvale::IoError,
                                 orvale::Utf8Error, DC1394Error>;
using ErrorKind = Error::Kind;

template <class T>
using Result = orvale::Result<T, Error>;

}  // namespace dc1394
