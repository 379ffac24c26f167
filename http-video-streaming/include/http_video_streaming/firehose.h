// Streaming the live camera image to every open browser page, each page at the pace of its own
// acknowledgements.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frontdesk/error.h"
#include "frontdesk/types.h"
#include "grabline/frame.h"
#include "image_tracker/found_point.h"
#include "image_tracker/tracking_config.h"
#include "orvale/channel.h"
#include "orvale/error.h"

namespace http_video_streaming {

// One frame offered to the browsers. It carries no time stamp of its own: each event takes
// "fno" from the camera frame and "ts" from the moment the event is built.
struct FirehoseFrame {
    grabline::Frame frame;
    std::vector<image_tracker::FoundPoint> found_points;
    std::optional<image_tracker::Shape> valid_display;
    std::optional<std::string> name;
};

// A page's acknowledgement of one frame event, echoing that event's "ck", "fno", "ts", "name".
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

// One open event-stream connection as the application knows it.
struct ConnectionEntry {
    frontdesk::ChunkSender chunk_sender;
    frontdesk::SessionKey session_key;
    std::string path;
};

// The application's table of open event-stream connections. The connection-event task writes
// it; the streaming thread only reads it, once per frame. Hold `mutex` for every access.
struct ConnectionTable {
    std::mutex mutex;
    std::unordered_map<frontdesk::ConnectionKey, ConnectionEntry> entries;
};

// ---- Errors -------------------------------------------------------------------------------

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

// The JPEG quality of streamed frames.
inline constexpr std::uint8_t kStreamJpegQuality = 80;

// The streaming loop, run on a thread of its own. For each frame taken from `frames` it brings
// its list of connections up to date with `connections`, takes the waiting acknowledgements,
// and sends the frame event to every connection that takes the frame and has acknowledged its
// previous one (a new connection counts as having done so). It returns only with an error: the
// frame channel closed (RecvError), the acknowledgement channel closed ("firehose_callback_tx
// lost"), a frame that cannot be encoded, or a connection path outside `events_path`.
//
// `named_only` makes connections on the bare events path take no frames; a connection on
// events_path + one separator character + NAME takes only frames named NAME.
Error firehose_thread(std::shared_ptr<ConnectionTable> connections, orvale::Receiver<FirehoseFrame> frames,
                      orvale::Receiver<FirehoseCallback> acknowledgements, bool named_only, std::string events_path);

}  // namespace http_video_streaming
