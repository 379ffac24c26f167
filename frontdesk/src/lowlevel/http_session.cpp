#include "lowlevel/http_session.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <limits>
#include <optional>

#include "lowlevel/body_reader.h"
#include "lowlevel/event_stream_writer.h"
#include "lowlevel/framing.h"
#include "lowlevel/request_parser.h"
#include "lowlevel/stream.h"

namespace frontdesk::detail {

namespace {

// One connection's session: the connection, its copy of the service and the bytes read past
// the last request head.
struct Session {
    Session(std::shared_ptr<Connection> c, FrontdeskService s, std::shared_ptr<const SessionContext> ctx)
        : conn(std::move(c)), service(std::move(s)), context(std::move(ctx)) {}

    std::shared_ptr<Connection> conn;
    std::optional<FrontdeskService> service;
    std::shared_ptr<const SessionContext> context;
    beast::flat_buffer buffer;
};

asio::awaitable<void> write_simple(beast::tcp_stream& stream, unsigned version, const Response& response,
                                   bool keep_alive, error_code& ec) {
    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    for (const auto& h : response.headers) res.insert(h.name, h.value);
    res.body() = response.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_await http::async_write(stream, res, with_ec(ec));
}

// The service's view of a request whose head has been read; answer() adds its body reader.
Request to_request(const Parser& parser, const SessionContext& context) {
    const auto& header = parser.get();
    Request request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    for (const auto& field : header)
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    request.loopback_only = context.loopback_only;
    request.host_names = context.host_names;
    return request;
}

// Serves an event stream until it ends; the connection ends with it.
asio::awaitable<void> serve_stream(Session& s, unsigned version, Response& response) {
    // Letting go of the service now keeps a stream that waits for events from holding the
    // service's channels open.
    s.service.reset();
    auto stream = std::move(response.stream);
    StreamBook& book = *s.context->streams;
    struct Entered {
        StreamBook& book;
        std::uint64_t id;
        ~Entered() { book.remove(id); }
    } entered{book, book.admit(s.conn, stream->control, s.conn->address, stream->session)};
    co_await write_stream(s.conn, version, response, std::move(stream));
}

// Tells whoever keeps senders of an event stream that the stream has ended (StreamControl::end),
// when the request that opened it is done with, however that ends. Holds the control block only
// weakly: once every sender is gone, nobody is left to tell.
struct StreamEnd {
    explicit StreamEnd(const std::shared_ptr<StreamControl>& c) : control(c) {}
    StreamEnd(const StreamEnd&) = delete;
    StreamEnd& operator=(const StreamEnd&) = delete;
    ~StreamEnd() {
        if (auto c = control.lock()) c->end();
    }
    std::weak_ptr<StreamControl> control;
};

// Has the service answer one request and writes the answer. False when the connection ends
// with it.
asio::awaitable<bool> answer(Session& s, std::optional<Parser>& parser, Request request) {
    Connection& conn = *s.conn;
    const HttpServerLimits& limits = s.context->limits;
    BodyState body;
    body.memory = s.context->body_memory;
    request.read_body = body_reader(conn, s.buffer, *parser, body, limits);
    const bool has_body = !parser->is_done();
    const bool keep_alive = parser->get().keep_alive();
    const unsigned version = parser->get().version();

    Response response = co_await s.service->call(std::move(request));
    const StreamEnd stream_end(response.stream ? response.stream->control : nullptr);

    if (body.failed || !conn.socket().is_open()) co_return false;
    if (response.stream) {
        // A stream may stay open for as long as the page lives: it keeps nothing of its request
        // (the parsed head, the bytes read).
        parser.reset();
        s.buffer = beast::flat_buffer();
        co_await serve_stream(s, version, response);
        co_return false;
    }
    // A body left unread (or refused) would be taken for the next request, so the connection
    // ends after this answer.
    const bool close = !keep_alive || body.too_large || (has_body && !body.read);
    error_code ec;
    conn.stream.expires_after(limits.write_timeout);
    co_await write_simple(conn.stream, version, response, !close, ec);
    conn.stream.expires_never();
    log_if_deadline_passed(ec);
    co_return !ec && !close;
}

}  // namespace

asio::awaitable<void> do_session(std::shared_ptr<Connection> conn, FrontdeskService service,
                                 std::shared_ptr<const SessionContext> context) {
    Session s(std::move(conn), std::move(service), std::move(context));
    // The first request's head is due a head time-out after the connection's start.
    s.conn->stream.expires_after(s.context->limits.head_timeout);
    for (bool first = true;; first = false) {
        std::optional<Parser> parser(std::in_place);
        parser->header_limit(static_cast<std::uint32_t>(s.context->limits.header_limit));
        // The body limit is applied only when a route reads the body. (Boost 1.74 compares a
        // Content-Length with an empty limit as "over the limit", so no limit is the largest.)
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        const bool head_read = co_await read_head(*s.conn, s.buffer, *parser, s.context->limits, first);
        if (!head_read) break;
        Request request = to_request(*parser, *s.context);
        request.peer = peer_group(s.conn->socket());
        const bool go_on = co_await answer(s, parser, std::move(request));
        if (!go_on) break;
    }
    s.conn->leave();
    s.conn->close();
}

}  // namespace frontdesk::detail
