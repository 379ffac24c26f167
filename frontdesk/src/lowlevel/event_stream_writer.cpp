#include "lowlevel/event_stream_writer.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <vector>

#include "lowlevel/lowlevel_log.h"
#include "orvale/loop_life.h"
#include "orvale/task_end.h"

namespace frontdesk::detail {

namespace {

namespace asio = orvale::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Notices a browser that closes its event stream while nothing is being written, so that the
// next send already fails.
asio::awaitable<void> watch_for_close(std::shared_ptr<Connection> conn,
                                      std::weak_ptr<StreamControl> control) {
    char scratch[256];
    for (;;) {
        error_code ec;
        co_await conn->stream.async_read_some(asio::buffer(scratch), with_ec(ec));
        if (ec) break;
    }
    if (auto c = control.lock()) c->abort();
}

// While it lives, aborting the stream interrupts the writer: it cancels what the connection is
// doing and shuts it down. The hook may run on another thread (a sender aborting the stream)
// at any time, also while the loop is being destroyed: the guard posts only into a loop that
// lives. The hook posts to this loop, so it must not outlive the writer.
class AbortHook {
public:
    AbortHook(const std::shared_ptr<Connection>& conn, const std::shared_ptr<StreamControl>& control,
              const asio::any_io_executor& executor)
        : control_(control) {
        std::weak_ptr<Connection> weak_conn = conn;
        orvale::LoopGuard<asio::any_io_executor> loop(executor);
        control->set_abort_hook([weak_conn, loop]() {
            loop.post([weak_conn]() {
                if (auto c = weak_conn.lock()) {
                    error_code ignored;
                    c->socket().cancel(ignored);
                    c->socket().shutdown(tcp::socket::shutdown_both, ignored);
                }
            });
        });
    }
    AbortHook(const AbortHook&) = delete;
    AbortHook& operator=(const AbortHook&) = delete;
    ~AbortHook() {
        if (auto c = control_.lock()) c->clear_abort_hook();
    }

private:
    std::weak_ptr<StreamControl> control_;
};

// The head of the event stream. An HTTP/1.0 client knows no chunks: it gets the events as they
// are, and the end of the connection ends the body.
asio::awaitable<void> write_stream_head(Connection& conn, const Response& response, bool chunked,
                                        unsigned version, error_code& ec) {
    http::response<http::empty_body> res{static_cast<http::status>(response.status), chunked ? 11u : version};
    for (const auto& h : response.headers) res.insert(h.name, h.value);
    if (chunked) {
        res.chunked(true);
    } else {
        res.keep_alive(false);
    }
    http::response_serializer<http::empty_body> sr{res};
    co_await http::async_write_header(conn.stream, sr, with_ec(ec));
}

// Writes one event chunk, as one HTTP chunk when the body is chunked; false when the connection
// failed.
asio::awaitable<bool> write_event(Connection& conn, const EventChunk& event, bool chunked,
                                  std::vector<asio::const_buffer>& buffers) {
    buffers.clear();
    for (const auto& part : event.parts())
        if (part && !part->empty()) buffers.emplace_back(part->data(), part->size());
    if (buffers.empty()) co_return true;
    error_code ec;
    if (chunked) {
        // Named, not a temporary inside the co_await (GCC 12 destroys those twice).
        auto chunk = http::make_chunk(buffers);
        co_await asio::async_write(conn.stream, chunk, with_ec(ec));
    } else {
        co_await asio::async_write(conn.stream, buffers, with_ec(ec));
    }
    co_return !ec;
}

// What the stream writer found in its channel: an event to write, the end of the body (every
// sender gone), an aborted stream, or nothing yet, with the wait for the next sender's wake-up.
struct StreamStep {
    std::optional<EventChunk> event;
    bool finished = false;
    bool aborted = false;
    std::optional<asio::awaitable<void>> wake;
};

StreamStep next_stream_step(orvale::Receiver<EventChunk>& rx, const std::weak_ptr<StreamControl>& weak) {
    // Held only here, between waits: a waiting writer must not keep the senders' control block
    // alive.
    auto control = weak.lock();
    StreamStep step;
    if (control && control->aborted()) {
        step.aborted = true;
        return step;
    }
    auto item = rx.try_recv();
    if (item) {
        step.event.emplace(std::move(*item));
    } else if (item.error() == orvale::TryRecvError::Closed || !control) {
        step.finished = true;
    } else {
        step.wake.emplace(control->signal.wait());
    }
    return step;
}

// Writes one HTTP chunk per event chunk until every sender is gone, the browser goes away or
// the connection is dropped.
asio::awaitable<void> pump_events(Connection& conn, orvale::Receiver<EventChunk>& rx,
                                  const std::weak_ptr<StreamControl>& weak, bool chunked) {
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        StreamStep step = next_stream_step(rx, weak);
        if (step.aborted) co_return;
        if (step.event) {
            const bool written = co_await write_event(conn, *step.event, chunked, buffers);
            if (!written) co_return;
        } else if (step.finished) {
            if (chunked) {
                error_code ec;
                auto last = http::make_chunk_last();
                co_await asio::async_write(conn.stream, last, with_ec(ec));
            }
            co_return;
        } else {
            co_await std::move(*step.wake);
        }
    }
}

}  // namespace

asio::awaitable<void> write_stream(std::shared_ptr<Connection> conn, unsigned version,
                                   const Response& response, std::shared_ptr<StreamBody> body) {
    const bool chunked = version >= 11;
    // The receiving end lives in this task; leaving it (for any reason) makes every send fail.
    orvale::Receiver<EventChunk> rx = std::move(body->rx);
    std::weak_ptr<StreamControl> weak = body->control;
    auto executor = co_await asio::this_coro::executor;
    AbortHook hook(conn, body->control, executor);
    body.reset();
    error_code ec;
    co_await write_stream_head(*conn, response, chunked, version, ec);
    if (ec) co_return;
    asio::co_spawn(executor, watch_for_close(conn, weak),
                   orvale::report_escaped(lowlevel_log(), "HTTP stream watch task"));
    co_await pump_events(*conn, rx, weak, chunked);
}

}  // namespace frontdesk::detail
