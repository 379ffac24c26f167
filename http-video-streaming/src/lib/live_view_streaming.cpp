#include "live_view_streaming.h"

#include <chrono>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "acknowledgement_keys.h"
#include "frame_event.h"
#include "orvale/log_pace.h"
#include "orvale/peer_log.h"
#include "streaming_log.h"

namespace http_video_streaming::detail {

namespace {

// The JPEG quality of streamed frames.
constexpr std::uint8_t kStreamJpegQuality = 80;

// How long the loop waits for a frame before it takes the connection events that wait: pages
// that come and go while the camera sends nothing are entered and let go at this pace.
constexpr std::chrono::milliseconds kConnectionEventsPeriod{100};

// The streaming state of one connection, owned by the streaming thread alone.
struct FirehoseConnection {
    FrameSelector selector;
    std::optional<frontdesk::ChunkSender> sender;  // empty after a send found the page gone
    std::shared_ptr<const FirehoseFrame> staged;
    frontdesk::ConnectionKey key = 0;
    bool ready = true;  // may be sent its next frame event
};

// The live view's one list of open event-stream connections. The streaming thread owns it and
// keeps it from the connection events alone. frontdesk keeps the same streams twice more on the
// event loop, each for a need of its own: the server's StreamBook for the stream caps, and the
// state broadcast's table for the state events.
using ConnectionList = std::unordered_map<frontdesk::ConnectionKey, FirehoseConnection>;

// Takes every connection event that waits, without blocking: Connected enters the connection
// ready (a key already in the list keeps its entry), Disconnected takes it out; the list's keys
// are opened and closed on `acks` as they change. A closed event channel only means that no
// connection comes or goes any more.
orvale::Result<void, Error> take_connection_events(orvale::Receiver<frontdesk::ConnectionEvent>& events,
                                                   ConnectionList& list, AcknowledgementReceiver& acks,
                                                   bool named_only, std::string_view events_path) {
    for (;;) {
        auto event = events.try_recv();
        if (!event) return {};
        const frontdesk::ConnectionKey key = event->connection_key;
        auto* connected = std::get_if<frontdesk::Connected>(&event->kind);
        if (!connected) {
            list.erase(key);
            close_key(acks, key);
            continue;
        }
        if (list.contains(key)) continue;
        auto selector = selector_for_path(event->path, events_path, named_only);
        if (!selector) return orvale::fail(Error(UnknownPath{}));
        list.emplace(key, FirehoseConnection{std::move(*selector), std::move(connected->chunk_sender),
                                             nullptr, key, true});
        open_key(acks, key);
    }
}

// Nanoseconds from `sent` to `arrived`, held at the limits of the type: `sent` is the page's
// echo and may be any time at all.
std::int64_t latency_ns(const grabline::DateTime& arrived, const grabline::DateTime& sent) {
    using Limits = std::numeric_limits<std::int64_t>;
    if (auto ns = grabline::nanos_between(sent, arrived)) return *ns;
    return arrived.unix_seconds < sent.unix_seconds ? Limits::min() : Limits::max();
}

// Takes every waiting acknowledgement without blocking and marks its connection ready. One for a
// connection not in the list is dropped and counted in `unknown_keys`.
orvale::Result<void, Error> take_acknowledgements(AcknowledgementReceiver& acks, ConnectionList& list,
                                                  orvale::RefusalLog& unknown_keys) {
    for (;;) {
        auto r = acks.try_recv();
        if (!r) {
            if (r.error() == orvale::TryRecvError::Closed) {
                return orvale::fail(Error(AcknowledgementsLost{}));
            }
            return {};
        }
        const FirehoseCallback& ack = *r;
        auto it = list.find(ack.inner.ck);
        if (it == list.end()) {
            refuse_unknown_key(unknown_keys, {});
            continue;
        }
        if (streaming_log()->should_log(spdlog::level::trace)) {
            const std::int64_t ns = latency_ns(ack.arrived, ack.inner.ts);
            SPDLOG_LOGGER_TRACE(streaming_log(), "latency: {}s {}ns", ns / 1'000'000'000, ns % 1'000'000'000);
        }
        it->second.ready = true;
    }
}

// Reports frames that cannot be encoded: once for each different reason, since a camera whose
// frames have no JPEG form would otherwise log every frame.
class UnencodableLog {
public:
    void report(std::string reason) {
        if (reason != last_) {
            pace_ = fresh_pace();
            last_ = std::move(reason);
        }
        if (pace_.occur().write)
            SPDLOG_LOGGER_ERROR(streaming_log(), "live view: frame not shown: convert_image::Error: {}",
                                last_);
    }

private:
    // One record per reason, for as long as the reason stays the same.
    static orvale::LogPace fresh_pace() { return orvale::LogPace(1, orvale::LogPace::kNever); }

    std::string last_;
    orvale::LogPace pace_ = fresh_pace();
};

// Stages the cycle's frame for every connection whose selector takes it.
void stage_frame(ConnectionList& list, const std::shared_ptr<const FirehoseFrame>& frame) {
    for (auto& [key, conn] : list) {
        if (selector_takes(conn.selector, *frame)) conn.staged = frame;
    }
}

// The page has gone: it is sent nothing more, and leaves the list at its Disconnected event.
void drop_sender(FirehoseConnection& conn) {
    SPDLOG_LOGGER_INFO(streaming_log(), "failed to send data to connection. dropping.");
    conn.sender.reset();
    conn.ready = false;
}

// Drops the sender of a ready connection whose page has gone; whether the connection cannot be
// written to (it had no sender, or has just lost it).
bool drop_if_unwritable(FirehoseConnection& conn) {
    if (!conn.sender) {
        SPDLOG_LOGGER_ERROR(streaming_log(), "sender lost. how?");
        return true;
    }
    if (conn.sender->is_closed()) {
        // The page has gone: its frame is neither encoded nor sent.
        drop_sender(conn);
        return true;
    }
    return false;
}

// The part of the cycle's frame event that every page shares. The JPEG and base64 texts are
// made at most once per frame, and only when some page that can still be written to is ready
// for it; each page's event differs only in "ts" and "ck".
class EncodeOnce {
public:
    EncodeOnce(const FirehoseFrame& frame, const JpegEncoder& encode, UnencodableLog& unencodable_log)
        : frame_(frame), encode_(encode), unencodable_log_(unencodable_log) {}

    // Whether the frame was found to have no JPEG form.
    bool failed() const { return failed_; }

    // The shared event, made at the first call; none when the frame cannot be encoded.
    const SharedEvent* event() {
        if (!shared_ && !failed_) {
            auto jpeg = encode_(frame_.frame, kStreamJpegQuality);
            if (jpeg) {
                shared_ = make_shared_event(frame_, *jpeg);
            } else {
                // A frame without a JPEG form (a 16-bit camera, say) is not shown; the pages
                // stay ready for the next one, and recording and tracking go on.
                unencodable_log_.report(jpeg.error().to_debug_text());
                failed_ = true;
            }
        }
        return shared_ ? &*shared_ : nullptr;
    }

private:
    const FirehoseFrame& frame_;
    const JpegEncoder& encode_;
    UnencodableLog& unencodable_log_;
    std::optional<SharedEvent> shared_;
    bool failed_ = false;
};

// Puts the page's event into its buffer without waiting.
void offer_to(FirehoseConnection& conn, const SharedEvent& event) {
    auto sent = conn.sender->try_send(event.for_connection(grabline::DateTime::now_utc(), conn.key));
    if (sent) {
        conn.ready = false;
    } else if (sent.error().kind == orvale::TrySendErrorKind::Closed) {
        drop_sender(conn);
    } else {
        // The page's buffer is full: it has stopped reading. Waiting here would stall every
        // other page, so this page misses the frame and stays ready.
        SPDLOG_LOGGER_DEBUG(streaming_log(), "connection {} is not reading its events; frame skipped",
                            conn.key);
    }
}

// Every connection lets go of its staged frame; those that are ready for it are sent its event.
void send_staged(ConnectionList& list, const FirehoseFrame& frame, const JpegEncoder& encode,
                 UnencodableLog& unencodable_log) {
    EncodeOnce encoded(frame, encode, unencodable_log);
    for (auto& [key, conn] : list) {
        if (!conn.staged) continue;
        conn.staged.reset();
        if (!conn.ready || encoded.failed()) continue;  // this page misses the frame
        if (drop_if_unwritable(conn)) continue;
        if (const SharedEvent* event = encoded.event()) offer_to(conn, *event);
    }
}

}  // namespace

Error run_live_view_streaming(orvale::Receiver<FirehoseFrame> frames,
                              orvale::Receiver<frontdesk::ConnectionEvent> connection_events,
                              AcknowledgementReceiver acknowledgements, bool named_only,
                              std::string events_path, const JpegEncoder& encode) {
    ConnectionList list;
    UnencodableLog unencodable_log;
    orvale::RefusalLog unknown_keys(streaming_log());
    for (;;) {
        auto received = frames.recv_for(kConnectionEventsPeriod);
        if (!received && received.error() == orvale::RecvTimeoutError::Closed) {
            return Error(orvale::RecvError{});
        }
        if (auto r =
                take_connection_events(connection_events, list, acknowledgements, named_only, events_path);
            !r)
            return std::move(r).error();
        if (!received) continue;
        auto frame = std::make_shared<const FirehoseFrame>(std::move(*received));
        stage_frame(list, frame);
        if (auto r = take_acknowledgements(acknowledgements, list, unknown_keys); !r)
            return std::move(r).error();
        send_staged(list, *frame, encode, unencodable_log);
    }
}

}  // namespace http_video_streaming::detail
