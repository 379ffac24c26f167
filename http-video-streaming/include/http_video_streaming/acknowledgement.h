// A page's acknowledgement of a frame event, which lets the page be sent its next frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "grabline/frame.h"

namespace http_video_streaming {

// What the page sends: an echo of that event's "ck", "fno", "ts" and "name".
struct FirehoseCallbackInner {
    std::uint64_t ck = 0;
    std::uint64_t fno = 0;
    grabline::DateTime ts;  // UTC
    std::optional<std::string> name;
    friend bool operator==(const FirehoseCallbackInner&, const FirehoseCallbackInner&) = default;
};

// One acknowledgement as the callback handler passes it on: when it arrived (UTC), and what the
// page sent.
struct FirehoseCallback {
    grabline::DateTime arrived;
    FirehoseCallbackInner inner;
};

}  // namespace http_video_streaming
