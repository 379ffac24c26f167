// The error value of http_video_streaming: why the streaming thread ended.
#pragma once

#include <string>
#include <string_view>

#include "frontdesk/error.h"
#include "orvale/error.h"

namespace http_video_streaming {

// A failure of another component carried as frontdesk's error kind (a frame that could not be
// encoded).
struct FrontdeskError {
    static constexpr std::string_view name = "FrontdeskError";
    frontdesk::Error::Kind kind;
    std::string text() const { return orvale::variant_kind_text(kind); }
    std::string description() const { return orvale::variant_kind_description(kind); }
    std::string debug_payload() const { return orvale::variant_kind_debug(kind); }
};
// A new connection whose path is neither the events path nor below it.
struct UnknownPath {
    static constexpr std::string_view name = "UnknownPath";
};

struct ErrorTag {};
using Error = orvale::BasicError<ErrorTag, orvale::Msg, FrontdeskError, orvale::RecvError, UnknownPath>;

}  // namespace http_video_streaming
