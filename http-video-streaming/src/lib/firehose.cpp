#include "firehose_thread.h"

#include <chrono>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame_event.h"
#include "orvale/log_pace.h"
#include "orvale/peer_log.h"
#include "streaming_log.h"

namespace http_video_streaming::detail {

namespace {

// The JPEG quality of streamed frames.
constexpr std::uint8_t kStreamJpegQuality = 80;

// The streaming state of one connection, owned by the streaming thread alone.
struct FirehoseConnection {
    FrameSelector selector;
    std::optional<frontdesk::ChunkSender> sender;  // empty after a send found the page gone
    std::shared_ptr<const FirehoseFrame> staged;
    frontdesk::ConnectionKey key = 0;
    bool ready = true;  // may be sent its next frame event
};

using ConnectionList = std::unordered_map<frontdesk::ConnectionKey, FirehoseConnection>;

// Brings `list` up to date with the application's table when the table has changed since
// `seen`: keys that left the table leave the list, new keys join it ready. The table is locked
// only while it is copied; dropped senders are released after it.
orvale::Result<void, Error> sync_connections(const ConnectionTable& table, std::uint64_t& seen,
                                             ConnectionList& list, bool named_only,
                                             std::string_view events_path) {
    std::optional<ConnectionTable::Entries> entries = table.changed_since(seen);
    if (!entries) return {};
    std::erase_if(list, [&](const auto& item) { return !entries->contains(item.first); });
    for (const auto& [key, entry] : *entries) {
        if (list.contains(key)) continue;
        auto selector = selector_for_path(entry.path, events_path, named_only);
        if (!selector) return orvale::fail(Error(UnknownPath{}));
        list.emplace(key, FirehoseConnection{std::move(*selector), entry.chunk_sender, nullptr, key, true});
    }
    return {};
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
            if (unknown_keys.admit({})) {
                SPDLOG_LOGGER_WARN(
                    streaming_log(),
                    "Got firehose_callback for non-existant connection key. Did connection disconnect?");
            }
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

// The page has gone: it is sent nothing more, and leaves the list with the table's entry.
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

Error firehose_thread(std::shared_ptr<const ConnectionTable> connections,
                      orvale::Receiver<FirehoseFrame> frames, AcknowledgementReceiver acknowledgements,
                      bool named_only, std::string events_path, const JpegEncoder& encode) {
    ConnectionList list;
    std::uint64_t seen = 0;
    UnencodableLog unencodable_log;
    orvale::RefusalLog unknown_keys(streaming_log());
    for (;;) {
        auto received = frames.recv();
        if (!received) return Error(orvale::RecvError{});
        auto frame = std::make_shared<const FirehoseFrame>(std::move(*received));
        if (auto r = sync_connections(*connections, seen, list, named_only, events_path); !r)
            return std::move(r).error();
        stage_frame(list, frame);
        if (auto r = take_acknowledgements(acknowledgements, list, unknown_keys); !r)
            return std::move(r).error();
        send_staged(list, *frame, encode, unencodable_log);
    }
}

}  // namespace http_video_streaming::detail
