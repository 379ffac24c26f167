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
// The acknowledgement channel closed: its every sender, held by the event loop's callback task,
// is gone. A kind of its own so that callers tell it apart without reading its text; its text
// names the lost sending end.
struct AcknowledgementsLost {
    static constexpr std::string_view name = "AcknowledgementsLost";
    std::string text() const { return "firehose_callback_tx lost"; }
    std::string description() const { return text(); }
    std::string debug_payload() const { return orvale::debug_quote(text()); }
};

struct ErrorTag {};
using Error = orvale::BasicError<ErrorTag, orvale::Msg, FrontdeskError, orvale::RecvError, UnknownPath,
                                 AcknowledgementsLost>;

// Whether the streaming loop's error only follows from another part of the program having
// ended, whose own report names the cause: the frame channel or the acknowledgement channel
// closed. Told by the error's kind, never by its text.
bool follows_from_peer_end(const Error& e);

}  // namespace http_video_streaming
