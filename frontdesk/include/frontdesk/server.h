// The HTTP/1.1 server that carries FrontdeskService on the event loop: one task accepts, one
// task per connection reads requests and writes the service's answers. The io_context runs on
// exactly one thread: sessions, their streams' abort hooks and the service assume it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "frontdesk/error.h"
#include "frontdesk/service.h"
#include "orvale/asio.h"
#include "orvale/result.h"

namespace frontdesk {

namespace detail {
struct ServerProbe;
}

// What one peer may take of the server. Every peer is assumed hostile: a connection that stalls
// is closed when its deadline passes, and none holds more than these sizes.
struct HttpServerLimits {
    std::size_t header_limit = 16 * 1024;  // bytes of request line and headers; over it: 431
    // Header fields of one request at most; over it: 431. Each field costs memory beyond its
    // bytes, so the byte limit alone would let a head of thousands of empty fields take far more
    // than its size.
    std::size_t max_header_fields = 100;
    // Bytes of a request body that is read, every byte of chunked framing (sizes, extensions,
    // trailer fields) counted; over it: 413.
    std::size_t body_limit = 1024 * 1024;
    // Bytes that the request bodies being received may hold together, over every connection.
    // A body whose next piece would pass it is refused (503) and its connection closed, so
    // that stalled bodies cannot take the process's memory a connection at a time.
    // The storage that bodies actually hold is counted, not the bytes they were asked to take.
    // One peer address (an IPv6 peer by its /64 network) may hold a share of it at most (0: a
    // quarter). A sixteenth of it is kept back for small bodies (64 KiB at most, as callbacks
    // are), from an address that holds no other unfinished body: such a body is admitted even
    // when the rest is taken, so that peers holding large bodies cannot keep the operator's
    // commands out.
    std::size_t body_memory_limit = 64 * 1024 * 1024;
    std::size_t body_memory_per_address = 0;
    // Bytes of one chunk-size line (with its extensions) or of the trailer fields; over it: 413.
    std::size_t chunk_line_limit = 4 * 1024;
    // A whole request head must arrive within this time, counted from the connection's start
    // for its first request and from the first byte of each later one.
    std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
    // A request body that a route reads must arrive within this time.
    std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
    // A kept-alive connection is closed when no next request begins within this time.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
    // An ordinary response must be written within this time. Event streams have none: a page
    // whose buffer is full is dropped by the writers of its events.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
    // Open connections at most; 0: the descriptor limit less a reserve for the rest of the
    // program. A connection beyond the cap closes, in this order of preference, the connection
    // that has waited longest for its request head, the one whose request body has been
    // arriving longest, or an event stream of the address that holds the most streams (chosen
    // as for the per-address cap below); it is closed itself only when none of these is open.
    std::size_t max_connections = 0;
    // Event streams stay open as long as their pages read them, and anyone may open one, so they
    // have caps of their own that keep room for pages and callbacks: open streams at most (0:
    // half the connection cap), per peer address (an IPv6 peer counts by its /64 network) and
    // per browser session. A new stream is always served; when a cap is full, a stream is closed
    // to make room: for the session cap the session's oldest (a reloaded page replaces its
    // stream); for the address cap, and for the total cap at the address holding the most
    // streams, the youngest stream of that address's busiest session. So a flood of streams
    // closes its own streams: it leaves the pages of other addresses their live view, and the
    // page of its own address that has held its stream longest keeps it.
    std::size_t max_event_streams = 0;
    std::size_t max_event_streams_per_address = 128;
    std::size_t max_event_streams_per_session = 16;
};

class HttpServer {
public:
    // Binds and listens on `endpoint` (port 0 picks a free port). Connections are accepted
    // once start() has been called and the event loop runs. Every accepted connection gets its
    // own copy of `service`. Raises the process's descriptor limit to its hard limit first.
    static orvale::Result<HttpServer, Error> bind(orvale::asio::io_context& io,
                                                  const orvale::asio::ip::tcp::endpoint& endpoint,
                                                  FrontdeskService service, HttpServerLimits limits = {});

    // The address actually bound.
    orvale::asio::ip::tcp::endpoint local_endpoint() const;

    // The connections open now, and the cap on them; the event streams open now, and the cap
    // on them. Read them on the event-loop thread.
    std::size_t connection_count() const;
    std::size_t max_connections() const;
    std::size_t event_stream_count() const;
    std::size_t max_event_streams() const;
    // Starts the accept task on the event loop. It runs until the loop stops; a failure to
    // accept is logged once and accepting goes on after a growing pause.
    void start();

    HttpServer(HttpServer&&) noexcept;
    HttpServer& operator=(HttpServer&&) noexcept;
    ~HttpServer();

    struct State;

private:
    friend struct detail::ServerProbe;
    explicit HttpServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace frontdesk
