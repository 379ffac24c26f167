#include "frontdesk/server.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <limits>

#include "lowlevel/stream.h"
#include "orvale/loop_life.h"
#include "orvale/log.h"

namespace frontdesk {

namespace asio = orvale::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

const auto& log() {
    static const auto l = orvale::log::logger("frontdesk::lowlevel");
    return l;
}

auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// What became of a request body while the service answered.
struct BodyState {
    bool read = false;
    bool too_large = false;
    bool failed = false;
};

using Parser = http::request_parser<http::string_body>;

asio::awaitable<orvale::Result<std::string, BodyError>> read_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                                                  Parser& parser, BodyState& state,
                                                                  std::size_t limit) {
    if (parser.is_done()) {
        state.read = true;
        co_return std::string();
    }
    if (auto length = parser.content_length(); length && *length > limit) {
        state.too_large = true;
        co_return orvale::fail(BodyError::TooLarge);
    }
    auto expect = parser.get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
        error_code ec;
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(cont.data(), cont.size()), with_ec(ec));
        if (ec) {
            state.failed = true;
            co_return orvale::fail(BodyError::Failed);
        }
    }
    parser.body_limit(limit);
    error_code ec;
    co_await http::async_read(socket, buffer, parser, with_ec(ec));
    if (ec == http::error::body_limit) {
        state.too_large = true;
        co_return orvale::fail(BodyError::TooLarge);
    }
    if (ec) {
        state.failed = true;
        co_return orvale::fail(BodyError::Failed);
    }
    state.read = true;
    co_return std::move(parser.get().body());
}

// A plain function returning the awaitable: the lambda stored in the request must not be a
// coroutine itself.
std::function<asio::awaitable<orvale::Result<std::string, BodyError>>()> body_reader(
    tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, BodyState& state, std::size_t limit) {
    return [&socket, &buffer, &parser, &state, limit]() { return read_body(socket, buffer, parser, state, limit); };
}

asio::awaitable<void> write_simple(tcp::socket& socket, unsigned version, const Response& response, bool keep_alive,
                                   error_code& ec) {
    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    for (const auto& h : response.headers) res.insert(h.name, h.value);
    res.body() = response.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_await http::async_write(socket, res, with_ec(ec));
}

// Notices a browser that closes its event stream while nothing is being written, so that the
// next send already fails.
asio::awaitable<void> watch_for_close(std::shared_ptr<tcp::socket> socket, std::weak_ptr<detail::StreamControl> control) {
    char scratch[256];
    for (;;) {
        error_code ec;
        co_await socket->async_read_some(asio::buffer(scratch), with_ec(ec));
        if (ec) break;
    }
    if (auto c = control.lock()) c->abort();
}

// Writes the event stream: one HTTP chunk per event chunk until every sender is gone, the
// browser goes away or the connection is dropped.
asio::awaitable<void> write_stream(std::shared_ptr<tcp::socket> socket, const Response& response,
                                   std::shared_ptr<detail::StreamBody> body) {
    // The receiving end lives in this task; leaving it (for any reason) makes every send fail.
    orvale::Receiver<EventChunk> rx = std::move(body->rx);
    std::weak_ptr<detail::StreamControl> weak = body->control;
    auto executor = co_await asio::this_coro::executor;
    {
        std::weak_ptr<tcp::socket> weak_socket = socket;
        // The hook may run on another thread (a sender aborting the stream) at any time, also
        // while the loop is being destroyed: the guard posts only into a loop that lives.
        orvale::LoopGuard<asio::any_io_executor> loop(executor);
        body->control->set_abort_hook([weak_socket, loop]() {
            loop.post([weak_socket]() {
                if (auto s = weak_socket.lock()) {
                    error_code ignored;
                    s->cancel(ignored);
                    s->shutdown(tcp::socket::shutdown_both, ignored);
                }
            });
        });
    }
    body.reset();
    // The hook posts to this loop; it must not outlive the writer.
    struct ClearHook {
        std::weak_ptr<detail::StreamControl> control;
        ~ClearHook() {
            if (auto c = control.lock()) c->clear_abort_hook();
        }
    } clear_hook{weak};

    http::response<http::empty_body> res{static_cast<http::status>(response.status), 11};
    for (const auto& h : response.headers) res.insert(h.name, h.value);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    error_code ec;
    co_await http::async_write_header(*socket, sr, with_ec(ec));
    if (ec) co_return;
    asio::co_spawn(executor, watch_for_close(socket, weak), asio::detached);

    std::vector<asio::const_buffer> buffers;
    for (;;) {
        std::optional<asio::awaitable<void>> wake;
        {
            // Held only between waits: a waiting writer must not keep the senders' control
            // block alive.
            auto control = weak.lock();
            if (control && control->aborted()) co_return;
            auto item = rx.try_recv();
            if (item) {
                control.reset();
                buffers.clear();
                for (const auto& part : item->parts())
                    if (part && !part->empty()) buffers.emplace_back(part->data(), part->size());
                if (buffers.empty()) continue;
                // Named, not a temporary inside the co_await (GCC 12 destroys those twice).
                auto chunk = http::make_chunk(buffers);
                co_await asio::async_write(*socket, chunk, with_ec(ec));
                if (ec) co_return;
                continue;
            }
            if (item.error() == orvale::TryRecvError::Closed || !control) {
                control.reset();
                auto last = http::make_chunk_last();
                co_await asio::async_write(*socket, last, with_ec(ec));
                co_return;
            }
            wake.emplace(control->signal.wait());
        }
        co_await std::move(*wake);
    }
}

asio::awaitable<void> write_status_and_close(tcp::socket& socket, http::status status) {
    http::response<http::empty_body> res{status, 11};
    res.keep_alive(false);
    res.prepare_payload();
    error_code ec;
    co_await http::async_write(socket, res, with_ec(ec));
}

asio::awaitable<void> do_session(std::shared_ptr<tcp::socket> socket, std::optional<FrontdeskService> service,
                                 HttpServerLimits limits, bool loopback_only) {
    beast::flat_buffer buffer;
    for (;;) {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
        // The body limit is applied only when a route reads the body. (Boost 1.74 compares a
        // Content-Length with an empty limit as "over the limit", so no limit is the largest.)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        error_code ec;
        co_await http::async_read_header(*socket, buffer, parser, with_ec(ec));
        if (ec == http::error::header_limit) {
            co_await write_status_and_close(*socket, http::status::request_header_fields_too_large);
            break;
        }
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::operation_aborted) {
            break;
        }
        if (ec) {
            SPDLOG_LOGGER_DEBUG(log(), "bad request: {}", ec.message());
            co_await write_status_and_close(*socket, http::status::bad_request);
            break;
        }

        const auto& header = parser.get();
        Request request;
        request.method = std::string(header.method_string());
        request.target = std::string(header.target());
        for (const auto& field : header) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        request.loopback_only = loopback_only;
        BodyState body;
        request.read_body = body_reader(*socket, buffer, parser, body, limits.body_limit);
        const bool has_body = !parser.is_done();
        const bool keep_alive = header.keep_alive();
        const unsigned version = header.version();

        Response response = co_await service->call(std::move(request));

        if (body.failed) break;
        // A body left unread (or refused as too large) would be taken for the next request, so
        // the connection ends after this answer.
        const bool close = !keep_alive || body.too_large || (has_body && !body.read);
        if (response.stream) {
            // The connection ends with the stream; letting go of the service now keeps a stream
            // that waits for events from holding the service's channels open.
            service.reset();
            auto body = std::move(response.stream);
            co_await write_stream(socket, response, std::move(body));
            break;
        }
        co_await write_simple(*socket, version, response, !close, ec);
        if (ec || close) break;
    }
    error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    socket->close(ignored);
}

}  // namespace

struct HttpServer::State {
    State(asio::io_context& io, FrontdeskService s, HttpServerLimits l)
        : acceptor(io), service(std::move(s)), limits(l) {}
    tcp::acceptor acceptor;
    FrontdeskService service;
    HttpServerLimits limits;
    bool loopback_only = false;
    bool started = false;
};

namespace {

asio::awaitable<void> do_listen(std::shared_ptr<HttpServer::State> state) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await state->acceptor.async_accept(with_ec(ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Running out of descriptors would otherwise spin; wait a little and go on.
            SPDLOG_LOGGER_WARN(log(), "accept failed: {}", ec.message());
            asio::steady_timer timer(executor, std::chrono::milliseconds(100));
            co_await timer.async_wait(with_ec(ec));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(executor,
                       do_session(std::make_shared<tcp::socket>(std::move(socket)),
                                  std::optional<FrontdeskService>(state->service), state->limits,
                                  state->loopback_only),
                       [](std::exception_ptr e) {
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& x) {
                               SPDLOG_LOGGER_ERROR(log(), "HTTP connection task failed: {}", x.what());
                           }
                       });
    }
}

}  // namespace

orvale::Result<HttpServer, Error> HttpServer::bind(asio::io_context& io, const tcp::endpoint& endpoint,
                                                   FrontdeskService service, HttpServerLimits limits) {
    auto state = std::make_shared<State>(io, std::move(service), limits);
    std::string where = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    error_code ec;
    state->acceptor.open(endpoint.protocol(), ec);
    if (ec) return orvale::fail(Error::from_kind(HttpError{ec, "opening a socket for " + where}));
    state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    state->acceptor.bind(endpoint, ec);
    if (ec) return orvale::fail(Error::from_kind(HttpError{ec, "binding " + where}));
    state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return orvale::fail(Error::from_kind(HttpError{ec, "listening on " + where}));
    state->loopback_only = endpoint.address().is_loopback();
    return HttpServer(std::move(state));
}

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

tcp::endpoint HttpServer::local_endpoint() const {
    error_code ec;
    return state_->acceptor.local_endpoint(ec);
}

void HttpServer::start() {
    if (state_->started) return;
    state_->started = true;
    asio::co_spawn(state_->acceptor.get_executor(), do_listen(state_), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            SPDLOG_LOGGER_ERROR(log(), "HTTP accept task failed: {}", x.what());
        }
    });
}

}  // namespace frontdesk
