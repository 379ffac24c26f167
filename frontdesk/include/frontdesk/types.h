// The values frontdesk hands to the application: session and connection keys, event-stream
// chunks and their senders, accepted event-stream connections and browser callbacks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvale/channel.h"
#include "orvale/result.h"

namespace frontdesk {

// A random version-4 UUID that identifies one browser session; the "key" claim of the token
// in the session cookie.
struct SessionKey {
    std::array<std::uint8_t, 16> bytes{};

    // A new key from the operating system's random source, version and variant bits set.
    static SessionKey new_random();
    // Reads the text form (8-4-4-4-12 hexadecimal digits, either case); none when malformed.
    static std::optional<SessionKey> parse(std::string_view text);
    // 32 lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-".
    std::string to_string() const;

    friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

// Given to each accepted event-stream request by a counter shared by every copy of the
// service, starting at 0.
using ConnectionKey = std::uint64_t;

// One body chunk of an event stream: always one whole event. Its bytes are the concatenation
// of its parts; parts are shared, read-only texts, so a large piece (an encoded image) can be
// put into the chunks of many connections without being copied.
class EventChunk {
public:
    EventChunk() = default;
    EventChunk(std::string bytes);  // NOLINT: a whole event in one text converts implicitly
    explicit EventChunk(std::vector<std::shared_ptr<const std::string>> parts);

    const std::vector<std::shared_ptr<const std::string>>& parts() const { return parts_; }
    std::size_t size() const;
    std::string to_string() const;

private:
    std::vector<std::shared_ptr<const std::string>> parts_;
};

// Frames one event: "data: ", the JSON text (which must hold no line break), "\n\n".
std::string frame_event(std::string_view json);

namespace detail {
struct StreamControl;
struct StreamBody;
}  // namespace detail

// A sending end of the bounded channel behind one event-stream response. All copies feed the
// same response body; the body ends once every copy is gone. Every send fails once the browser
// has closed the response or the connection was dropped with close().
class ChunkSender {
public:
    ChunkSender() = default;
    ChunkSender(const ChunkSender&) = default;
    ChunkSender(ChunkSender&&) noexcept = default;
    // By value, so that the sender replaced here is dropped as a destroyed one would be.
    ChunkSender& operator=(ChunkSender other) noexcept {
        std::swap(control_, other.control_);
        std::swap(tx_, other.tx_);
        return *this;
    }
    ~ChunkSender();

    // Never waits: fails with Full when the connection's buffer holds its capacity of chunks,
    // with Closed when the response is gone.
    orvale::Result<void, orvale::TrySendError<EventChunk>> try_send(EventChunk chunk);
    // Blocks the calling thread until there is room. Never call it on the event loop.
    orvale::Result<void, orvale::SendError<EventChunk>> send(EventChunk chunk);
    // Suspends the calling task until there is room.
    orvale::asio::awaitable<orvale::Result<void, orvale::SendError<EventChunk>>> async_send(EventChunk chunk);

    // Whether the response is gone (closed by the browser or dropped).
    bool is_closed() const;
    // Runs `hook` once when the server has stopped writing the response (the page left, the
    // connection was dropped or closed to make room), on the thread that stopped it; at once
    // when it has stopped already. A later call replaces an earlier hook. The hook must not
    // hold a copy of this sender: that would keep the response's control block alive.
    void on_end(std::function<void()> hook) const;
    // Drops the connection: the response ends at once, chunks still buffered are discarded and
    // every later send on any copy fails. Safe from any thread.
    void close();

    bool valid() const { return control_ != nullptr; }

private:
    friend struct detail::StreamBody;
    ChunkSender(std::shared_ptr<detail::StreamControl> control, orvale::Sender<EventChunk> tx);

    std::shared_ptr<detail::StreamControl> control_;
    orvale::Sender<EventChunk> tx_;
};

// What the HTTP service hands to the state broadcast for each accepted event-stream request.
struct EventStreamConnection {
    ChunkSender chunk_sender;
    SessionKey session_key;
    ConnectionKey connection_key = 0;
    std::string path;  // the request path as routed, such as "/orvale-events"
};

// One callback as a page posts it: {"name": ..., "args": ...} or ["name", args].
struct WireCallbackData {
    std::string name;
    nlohmann::json args;
};

// What each callback listener receives: its own copy of the callback and the posting session.
struct CallbackWithSession {
    WireCallbackData callback;
    SessionKey session_key;
    // The address of the peer that posted it, under which its refusals are counted in the log
    // (as Request::peer).
    std::string peer = {};
};

}  // namespace frontdesk

template <>
struct std::hash<frontdesk::SessionKey> {
    std::size_t operator()(const frontdesk::SessionKey& k) const noexcept;
};
