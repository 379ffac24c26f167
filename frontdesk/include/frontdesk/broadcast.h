// The state broadcast: start_state_broadcast keeps every open event stream supplied with the
// state and tells the application about connections as they come and go.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "frontdesk/change_tracker.h"
#include "frontdesk/types.h"
#include "orvale/asio.h"
#include "orvale/channel.h"

namespace frontdesk {

// Tells the application about one event-stream connection.
struct Connected {
    ChunkSender chunk_sender;  // a further sender of the connection, for the application's use
};
struct Disconnected {};
using ConnectionEventKind = std::variant<Connected, Disconnected>;

struct ConnectionEvent {
    ConnectionEventKind kind;
    SessionKey session_key;
    ConnectionKey connection_key = 0;
    std::string path;
};

namespace detail {

// The non-generic part of the broadcast: the table of connections that get state events and
// the connection-event sender. Nothing in it waits.
class Broadcaster {
public:
    explicit Broadcaster(orvale::Sender<ConnectionEvent> events_tx);
    ~Broadcaster();
    Broadcaster(const Broadcaster&) = delete;
    Broadcaster& operator=(const Broadcaster&) = delete;

    // A new connection: Connected to the application, `first_event` into the connection, then
    // the connection enters the table (or, when the event cannot be sent, Disconnected).
    // `state_version` is the ChangeTracker version of the state in `first_event`: later pushes
    // of that state or an older one skip this connection, so it never sees the state go back.
    void accept(EventStreamConnection connection, std::string first_event, std::uint64_t state_version);
    void accept(EventStreamConnection connection, std::string first_event) {
        accept(std::move(connection), std::move(first_event), 0);
    }
    // One state event to every connection in the table whose first state was older than
    // `state_version`; a connection whose browser is gone or whose buffer is full is dropped,
    // and the application is told Disconnected.
    void push(const std::string& event, std::uint64_t state_version);
    void push(const std::string& event) { push(event, UINT64_MAX); }

    std::size_t connection_count() const;

private:
    struct Impl;
    // Shared with the end hooks of the connections in the table, which hold it weakly.
    std::shared_ptr<Impl> impl_;
};

// A completion handler for co_spawn that logs an exception escaping the task `name`.
std::function<void(std::exception_ptr)> report_task_end(std::string name);

template <class T, class Serialize>
orvale::asio::awaitable<void> accept_event_stream_connections(
    orvale::Receiver<EventStreamConnection> connections, std::shared_ptr<Store<T>> store,
    std::shared_ptr<Broadcaster> broadcaster, Serialize serialize) {
    for (;;) {
        // Awaited into a named variable: GCC 12 mishandles a co_await inside a condition.
        std::optional<EventStreamConnection> connection = co_await connections.async_recv();
        if (!connection) break;
        // Reading the store and entering the connection happen without a wait in between, so
        // a change is either in the state read here or pushed to the connection later.
        auto [json, version] = store->read_versioned(
            [&](const T& value, std::uint64_t at) { return std::pair(serialize(value), at); });
        broadcaster->accept(std::move(*connection), frame_event(json), version);
    }
}

// `version` is the ChangeTracker version at which `changes` was registered: the n-th change
// taken is the state of version + n.
template <class T, class Serialize>
orvale::asio::awaitable<void> forward_state_to_connections(
    orvale::Receiver<typename ChangeTracker<T>::Change> changes, std::shared_ptr<Broadcaster> broadcaster,
    Serialize serialize, std::uint64_t version) {
    auto executor = co_await orvale::asio::this_coro::executor;
    for (;;) {
        std::optional<typename ChangeTracker<T>::Change> change = co_await changes.async_recv();
        if (!change) break;
        ++version;
        broadcaster->push(frame_event(serialize(change->second)), version);
        // Let the response writers take this event before the next push: when several changes
        // wait, pushing them all at once would fill every connection's buffer without a write
        // in between, and full connections are dropped.
        co_await orvale::asio::post(executor, orvale::asio::use_awaitable);
    }
}

}  // namespace detail

// Starts the two broadcast tasks on `io` and returns the receiving end of the connection-event
// channel, whose sends never wait. `serialize` (const T& -> std::string) writes the compact
// JSON text of the state message; it must not fail and writes no line break. Call it before the
// loop runs; it registers the change listener with the store.
template <class T, class Serialize>
orvale::Receiver<ConnectionEvent> start_state_broadcast(
    orvale::asio::io_context& io, std::shared_ptr<Store<T>> store,
    orvale::Receiver<EventStreamConnection> new_connections, Serialize serialize) {
    auto [events_tx, events_rx] = orvale::make_unbounded_channel<ConnectionEvent>();
    auto broadcaster = std::make_shared<detail::Broadcaster>(std::move(events_tx));
    orvale::asio::co_spawn(
        io,
        detail::accept_event_stream_connections<T>(std::move(new_connections), store, broadcaster, serialize),
        detail::report_task_end("accept_event_stream_connections"));
    auto listener = store->listen();
    orvale::asio::co_spawn(
        io,
        detail::forward_state_to_connections<T>(std::move(listener.changes), std::move(broadcaster),
                                                std::move(serialize), listener.version),
        detail::report_task_end("forward_state_to_connections"));
    return std::move(events_rx);
}

}  // namespace frontdesk
