#include "frontdesk/server.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <unordered_map>

#include "lowlevel/body_memory.h"
#include "lowlevel/connection.h"
#include "lowlevel/head_scan.h"
#include "lowlevel/lowlevel_log.h"
#include "lowlevel/stream.h"
#include "lowlevel/stream_book.h"
#include "orvale/error.h"
#include "orvale/log.h"
#include "orvale/loop_life.h"
#include "orvale/task_end.h"

namespace frontdesk {

namespace asio = orvale::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Connection;
using detail::ConnectionBook;
using detail::peer_group;
using detail::StreamBook;

namespace {

const auto& log() { return detail::lowlevel_log(); }

auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Whether a step ended because its deadline passed; the stream has closed the socket then.
bool deadline_passed(const error_code& ec) { return ec == beast::error::timeout; }

// Logs a step that ended because its deadline passed.
void log_if_deadline_passed(const error_code& ec) {
    if (deadline_passed(ec)) SPDLOG_LOGGER_DEBUG(log(), "connection deadline passed; closing");
}

// A request body kept as text and grown only as its bytes arrive. (The library's string body
// reserves the whole declared length when the head has been read, so that a peer that declares
// a large body and then stalls would hold that much memory for nothing.) read_body makes room
// for each piece, counted against the body memory, before the parser appends it.
struct PieceBody {
    using value_type = std::string;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// What became of a request body while the service answered, and the body memory it holds,
// given back when the request is done.
struct BodyState {
    BodyState() = default;
    BodyState(const BodyState&) = delete;
    BodyState& operator=(const BodyState&) = delete;
    ~BodyState() {
        if (memory) memory->end(hold);
    }

    // Notes why the body could not be read, for the session's decision after the answer.
    void mark(BodyError e) {
        if (e == BodyError::TooLarge) too_large = true;
        if (e == BodyError::Failed) failed = true;
        if (e == BodyError::Busy) busy = true;
    }

    bool read = false;
    bool too_large = false;
    bool failed = false;
    bool busy = false;
    std::shared_ptr<detail::BodyMemory> memory;
    detail::BodyMemory::Hold hold;
};

using Parser = http::request_parser<PieceBody>;

// The parser is fed by hand so that every byte it takes for the body, chunk framing and
// trailer fields included, counts against the limit, and so that a chunk-size line or a
// trailer that never ends cannot make the buffer grow.
struct BodyFeed {
    Parser& parser;
    BodyState& state;
    std::size_t limit;       // bytes of body and framing
    std::size_t line_limit;  // bytes of one framing line or of the trailer fields
    std::size_t taken = 0;   // bytes the parser has taken so far

    // The most the body's storage grows to: its declared length, when it has one.
    std::size_t storage_limit() const {
        const auto length = parser.content_length();
        return length ? std::min<std::size_t>(*length, limit + line_limit) : limit + line_limit;
    }

    // Hands the parser what the read buffer holds; true once it has the whole body.
    orvale::Result<bool, BodyError> take_from(beast::flat_buffer& buffer) {
        while (buffer.size() > 0) {
            error_code ec;
            // A chunked body's parser sees at most one line limit of bytes at a time: a framing
            // line or a trailer section that does not fit in it can never be parsed, however it
            // arrives. A body of known length has no framing.
            const std::size_t window = parser.chunked() ? std::min(buffer.size(), line_limit) : buffer.size();
            if (!detail::grow_body(parser.get().body(),
                                   std::min(window, limit - std::min(limit, taken) + line_limit),
                                   storage_limit(), *state.memory, state.hold))
                return orvale::fail(BodyError::Busy);
            auto n = parser.put(asio::buffer(buffer.data().data(), window), ec);
            buffer.consume(n);
            taken += n;
            if (ec == http::error::body_limit || taken > limit) return orvale::fail(BodyError::TooLarge);
            if (ec && ec != http::error::need_more) return orvale::fail(BodyError::Malformed);
            if (parser.is_done()) return true;
            if (n > 0) continue;
            // The parser needs more than it was shown: the start of one framing line or of the
            // trailer fields.
            if (buffer.size() >= line_limit || taken + buffer.size() > limit)
                return orvale::fail(BodyError::TooLarge);
            break;
        }
        return false;
    }

    // Room for the next read. Small pieces: what a connection holds in its read buffer is not
    // counted as body memory.
    std::size_t next_read() const { return std::min<std::size_t>(16 * 1024, limit - taken + line_limit); }
};

// Answers a client that waits for leave to send its body.
asio::awaitable<orvale::Result<void, BodyError>> send_continue(Connection& conn, const Parser& parser) {
    if (!beast::iequals(parser.get()[http::field::expect], "100-continue"))
        co_return orvale::Result<void, BodyError>{};
    error_code ec;
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(conn.stream, asio::buffer(cont.data(), cont.size()), with_ec(ec));
    if (ec) {
        log_if_deadline_passed(ec);
        co_return orvale::fail(BodyError::Failed);
    }
    co_return orvale::Result<void, BodyError>{};
}

// Receives the rest of the body into the parser, under the deadline already set.
asio::awaitable<orvale::Result<void, BodyError>> receive_body(Connection& conn, beast::flat_buffer& buffer,
                                                              Parser& parser, BodyState& state,
                                                              const HttpServerLimits& limits) {
    auto continued = co_await send_continue(conn, parser);
    if (!continued) co_return continued;
    parser.body_limit(limits.body_limit);
    BodyFeed feed{parser, state, limits.body_limit, std::max<std::size_t>(limits.chunk_line_limit, 16)};
    for (;;) {
        auto done = feed.take_from(buffer);
        if (!done) co_return orvale::fail(done.error());
        if (*done) co_return orvale::Result<void, BodyError>{};
        error_code ec;
        auto n = co_await conn.stream.async_read_some(buffer.prepare(feed.next_read()), with_ec(ec));
        if (ec) {
            log_if_deadline_passed(ec);
            co_return orvale::fail(BodyError::Failed);
        }
        buffer.commit(n);
    }
}

// Reads the whole body, within the body deadline and the body limit.
asio::awaitable<orvale::Result<std::string, BodyError>> read_body(Connection& conn,
                                                                  beast::flat_buffer& buffer, Parser& parser,
                                                                  BodyState& state,
                                                                  const HttpServerLimits& limits) {
    if (parser.is_done()) {
        state.read = true;
        co_return std::string();
    }
    if (auto length = parser.content_length(); length && *length > limits.body_limit) {
        state.too_large = true;
        co_return orvale::fail(BodyError::TooLarge);
    }
    conn.stream.expires_after(limits.body_timeout);
    state.memory->begin(state.hold, conn.address);
    // Receiving a body: this connection may be closed to make room for a new one.
    conn.start_receiving();
    auto received = co_await receive_body(conn, buffer, parser, state, limits);
    conn.leave();
    conn.stream.expires_never();
    if (!received) {
        state.mark(received.error());
        co_return orvale::fail(received.error());
    }
    state.read = true;
    co_return std::move(parser.get().body());
}

// A plain function returning the awaitable: the lambda stored in the request must not be a
// coroutine itself.
std::function<asio::awaitable<orvale::Result<std::string, BodyError>>()> body_reader(
    Connection& conn, beast::flat_buffer& buffer, Parser& parser, BodyState& state,
    const HttpServerLimits& limits) {
    return [&conn, &buffer, &parser, &state, &limits]() {
        return read_body(conn, buffer, parser, state, limits);
    };
}

asio::awaitable<void> write_simple(beast::tcp_stream& stream, unsigned version, const Response& response,
                                   bool keep_alive, error_code& ec) {
    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    for (const auto& h : response.headers) res.insert(h.name, h.value);
    res.body() = response.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_await http::async_write(stream, res, with_ec(ec));
}

// Notices a browser that closes its event stream while nothing is being written, so that the
// next send already fails.
asio::awaitable<void> watch_for_close(std::shared_ptr<Connection> conn,
                                      std::weak_ptr<detail::StreamControl> control) {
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
    AbortHook(const std::shared_ptr<Connection>& conn, const std::shared_ptr<detail::StreamControl>& control,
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
    std::weak_ptr<detail::StreamControl> control_;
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

StreamStep next_stream_step(orvale::Receiver<EventChunk>& rx,
                            const std::weak_ptr<detail::StreamControl>& weak) {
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
                                  const std::weak_ptr<detail::StreamControl>& weak, bool chunked) {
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

// Writes the event stream: its head, then its events until the body ends.
asio::awaitable<void> write_stream(std::shared_ptr<Connection> conn, unsigned version,
                                   const Response& response, std::shared_ptr<detail::StreamBody> body) {
    const bool chunked = version >= 11;
    // The receiving end lives in this task; leaving it (for any reason) makes every send fail.
    orvale::Receiver<EventChunk> rx = std::move(body->rx);
    std::weak_ptr<detail::StreamControl> weak = body->control;
    auto executor = co_await asio::this_coro::executor;
    AbortHook hook(conn, body->control, executor);
    body.reset();
    error_code ec;
    co_await write_stream_head(*conn, response, chunked, version, ec);
    if (ec) co_return;
    asio::co_spawn(executor, watch_for_close(conn, weak),
                   orvale::report_escaped(log(), "HTTP stream watch task"));
    co_await pump_events(*conn, rx, weak, chunked);
}

asio::awaitable<void> write_status_and_close(Connection& conn, http::status status,
                                             const HttpServerLimits& limits) {
    http::response<http::empty_body> res{status, 11};
    res.keep_alive(false);
    res.prepare_payload();
    error_code ec;
    conn.stream.expires_after(limits.write_timeout);
    co_await http::async_write(conn.stream, res, with_ec(ec));
    log_if_deadline_passed(ec);
}

// How a received header frames its body. A Transfer-Encoding whose last coding is not
// "chunked" leaves the body's length unknown (taking the body as empty would read its bytes as
// the next request), HTTP/1.0 knows no chunked coding, and "chunked" applied twice is not a
// framing at all: each is a bad request. A coding under "chunked" that the server does not
// implement (gzip, or even identity) is refused as not implemented, not taken as plain chunked.
enum class Framing { Sound, Bad, Unsupported };

Framing framing_of(const Parser& parser) {
    const auto& header = parser.get();
    if (header.count(http::field::transfer_encoding) == 0) return Framing::Sound;
    if (!parser.chunked() || header.version() < 11) return Framing::Bad;
    std::vector<std::string_view> codings;
    for (auto [it, end] = header.equal_range(http::field::transfer_encoding); it != end; ++it) {
        std::string_view line(it->value().data(), it->value().size());
        while (!line.empty()) {
            const auto comma = line.find(',');
            std::string_view item = line.substr(0, comma);
            line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
            const auto first = item.find_first_not_of(" \t");
            if (first == std::string_view::npos) continue;
            item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
            codings.push_back(item.substr(0, item.find_first_of(" \t;")));
        }
    }
    bool other = false;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (beast::iequals(beast::string_view(codings[i].data(), codings[i].size()), "chunked"))
            return Framing::Bad;
        other = true;
    }
    return other ? Framing::Unsupported : Framing::Sound;
}

// What every session of one server shares: its limits, the body memory, the stream caps, and
// what the Host of a request may name.
struct SessionContext {
    HttpServerLimits limits;
    std::shared_ptr<detail::BodyMemory> body_memory;
    std::shared_ptr<StreamBook> streams;
    bool loopback_only = false;
    std::shared_ptr<const std::vector<std::string>> host_names;
};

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

// Waits on a kept-alive connection for its next request: idle for the idle time-out at most;
// the head's own deadline starts with its first byte. False when the peer left or the idle
// deadline passed.
asio::awaitable<bool> await_next_request(Connection& conn, beast::flat_buffer& buffer,
                                         const HttpServerLimits& limits) {
    if (buffer.size() == 0) {
        conn.stream.expires_after(limits.idle_timeout);
        error_code ec;
        const std::size_t n = co_await conn.stream.async_read_some(
            buffer.prepare(beast::read_size(buffer, 65536)), with_ec(ec));
        if (ec || !conn.socket().is_open()) {
            log_if_deadline_passed(ec);
            co_return false;
        }
        buffer.commit(n);
    }
    conn.stream.expires_after(limits.head_timeout);
    co_return true;
}

// Answers a head that could not be read: too large (431) or not a request (400); a peer that
// left gets nothing.
asio::awaitable<void> refuse_head(Connection& conn, const error_code& ec, const HttpServerLimits& limits) {
    if (ec == http::error::header_limit) {
        co_await write_status_and_close(conn, http::status::request_header_fields_too_large, limits);
        co_return;
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted) {
        co_return;
    }
    SPDLOG_LOGGER_DEBUG(log(), "bad request: {}", ec.message());
    co_await write_status_and_close(conn, http::status::bad_request, limits);
}

// Whether the head frames its body soundly; a head that does not is refused with its status.
asio::awaitable<bool> check_framing(Connection& conn, const Parser& parser, const HttpServerLimits& limits) {
    const Framing framing = framing_of(parser);
    if (framing == Framing::Sound) co_return true;
    SPDLOG_LOGGER_DEBUG(log(), "refused request: Transfer-Encoding {}",
                        framing == Framing::Bad ? "does not frame the body" : "not implemented");
    co_await write_status_and_close(
        conn, framing == Framing::Bad ? http::status::bad_request : http::status::not_implemented, limits);
    co_return false;
}

// Reads bytes until the buffer holds a whole request head, under the deadline already set; the
// result is the head's length, or the reason why there is none.
asio::awaitable<orvale::Result<std::size_t, error_code>> receive_head(Connection& conn,
                                                                      beast::flat_buffer& buffer,
                                                                      const HttpServerLimits& limits) {
    detail::HeadScan scan(limits.header_limit, limits.max_header_fields);
    for (;;) {
        const auto* data = static_cast<const char*>(buffer.data().data());
        const auto end = scan.step(std::string_view(data, buffer.size()));
        if (end.too_large) co_return orvale::fail(error_code(http::error::header_limit));
        if (end.length > 0) co_return end.length;
        const std::size_t room = limits.header_limit + 4 - std::min(limits.header_limit, buffer.size());
        error_code ec;
        const std::size_t n = co_await conn.stream.async_read_some(
            buffer.prepare(std::clamp<std::size_t>(room, 512, 16 * 1024)), with_ec(ec));
        if (ec) co_return orvale::fail(ec);
        buffer.commit(n);
    }
}

// Reads the next request head within its deadlines. False when the connection is to end: the
// peer left, a deadline passed, the connection was closed to make room, or the head was refused
// with its status.
asio::awaitable<bool> read_head(Session& s, Parser& parser, bool first) {
    Connection& conn = *s.conn;
    const HttpServerLimits& limits = s.context->limits;
    // Waiting for a request: this connection may be closed to make room for a new one.
    conn.start_waiting();
    if (!first) {
        const bool ready = co_await await_next_request(conn, s.buffer, limits);
        if (!ready) co_return false;
    }
    auto head = co_await receive_head(conn, s.buffer, limits);
    conn.leave();
    error_code ec = head ? error_code() : head.error();
    log_if_deadline_passed(ec);
    if (deadline_passed(ec) || !conn.socket().is_open()) co_return false;
    if (!ec) {
        s.buffer.consume(parser.put(asio::buffer(s.buffer.data().data(), *head), ec));
        if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
    }
    if (ec) {
        co_await refuse_head(conn, ec, limits);
        co_return false;
    }
    conn.stream.expires_never();
    co_return co_await check_framing(conn, parser, limits);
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
    explicit StreamEnd(const std::shared_ptr<detail::StreamControl>& c) : control(c) {}
    StreamEnd(const StreamEnd&) = delete;
    StreamEnd& operator=(const StreamEnd&) = delete;
    ~StreamEnd() {
        if (auto c = control.lock()) c->end();
    }
    std::weak_ptr<detail::StreamControl> control;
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

// Reads each request's head, has the service answer it and writes the answer, until the
// connection ends.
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
        const bool head_read = co_await read_head(s, *parser, first);
        if (!head_read) break;
        Request request = to_request(*parser, *s.context);
        request.peer = peer_group(s.conn->socket());
        const bool go_on = co_await answer(s, parser, std::move(request));
        if (!go_on) break;
    }
    s.conn->leave();
    s.conn->close();
}

}  // namespace

struct HttpServer::State {
    State(asio::io_context& io, FrontdeskService s, const HttpServerLimits& limits)
        : acceptor(io),
          service(std::move(s)),
          book(std::make_shared<ConnectionBook>()),
          sessions(std::make_shared<SessionContext>()),
          memory_return(std::make_shared<detail::MemoryReturn>(io.get_executor())) {
        sessions->limits = limits;
        sessions->body_memory = std::make_shared<detail::BodyMemory>(memory_return, limits.body_memory_limit,
                                                                     limits.body_memory_per_address);
        sessions->streams = std::make_shared<StreamBook>();
        book->memory_return = memory_return;
        book->evict_stream = [streams = std::weak_ptr<StreamBook>(sessions->streams)] {
            auto book = streams.lock();
            return book && book->close_at_busiest_address("the connection cap");
        };
    }
    tcp::acceptor acceptor;
    FrontdeskService service;
    std::shared_ptr<ConnectionBook> book;
    std::shared_ptr<SessionContext> sessions;
    std::shared_ptr<detail::MemoryReturn> memory_return;
    bool started = false;
};

namespace {

bool out_of_descriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> do_listen(std::shared_ptr<HttpServer::State> state) {
    auto executor = co_await asio::this_coro::executor;
    constexpr auto kFirstPause = std::chrono::milliseconds(10);
    constexpr auto kLongestPause = std::chrono::milliseconds(1000);
    auto pause = kFirstPause;
    bool failing = false;
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await state->acceptor.async_accept(with_ec(ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Without a descriptor the waiting connection stays in the queue and accepting
            // again at once would spin: pause, longer each time, and log only the first failure
            // of a run.
            if (!failing) SPDLOG_LOGGER_WARN(log(), "accept failed: {}", ec.message());
            failing = true;
            asio::steady_timer timer(executor, out_of_descriptors(ec) ? pause : kFirstPause);
            co_await timer.async_wait(with_ec(ec));
            pause = std::min(pause * 2, kLongestPause);
            continue;
        }
        if (failing) SPDLOG_LOGGER_INFO(log(), "accepting connections again");
        failing = false;
        pause = kFirstPause;
        if (state->book->open >= state->book->max && !state->book->evict_one()) {
            // Every open connection is being served: this one cannot be.
            SPDLOG_LOGGER_DEBUG(log(), "connection limit {} reached; closing a new connection",
                                state->book->max);
            socket.close(ec);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<Connection>(std::move(socket), state->book);
        asio::co_spawn(executor, do_session(std::move(conn), state->service, state->sessions),
                       orvale::report_escaped(log(), "HTTP connection task"));
    }
}

// Raises the soft limit on open descriptors to the hard limit; the result is the soft limit.
std::size_t raise_descriptor_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    if (rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int>::max();
    return static_cast<std::size_t>(rl.rlim_cur);
}

// The cap on connections when none is configured: the descriptor limit less what the rest of
// the program (camera, files, ROS, event loop) may need.
std::size_t default_max_connections(std::size_t descriptors) {
    constexpr std::size_t kReserve = 256;
    return descriptors > 2 * kReserve ? descriptors - kReserve : descriptors / 2;
}

// The names of this machine that a Host header may give: its host name as configured, the part
// before the first dot, and the fully qualified name the resolver gives for it.
std::vector<std::string> own_host_names() {
    std::vector<std::string> names;
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return names;
    std::string name(buf);
    names.push_back(name);
    if (auto dot = name.find('.'); dot != std::string::npos) names.push_back(name.substr(0, dot));
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found) {
        if (found->ai_canonname && *found->ai_canonname) names.emplace_back(found->ai_canonname);
        freeaddrinfo(found);
    }
    return names;
}

}  // namespace

orvale::Result<HttpServer, Error> HttpServer::bind(asio::io_context& io, const tcp::endpoint& endpoint,
                                                   FrontdeskService service, HttpServerLimits limits) {
    const std::size_t descriptors = raise_descriptor_limit();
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
    SessionContext& sessions = *state->sessions;
    sessions.loopback_only = endpoint.address().is_loopback();
    if (!sessions.loopback_only)
        sessions.host_names = std::make_shared<const std::vector<std::string>>(own_host_names());
    state->book->max = limits.max_connections ? limits.max_connections : default_max_connections(descriptors);
    // Streams may take half the connections at most, so that pages and callbacks always find
    // room.
    StreamBook& streams = *sessions.streams;
    streams.max = limits.max_event_streams ? std::min(limits.max_event_streams, state->book->max)
                                           : std::max<std::size_t>(1, state->book->max / 2);
    streams.per_address = std::max<std::size_t>(1, limits.max_event_streams_per_address);
    streams.per_session = std::max<std::size_t>(1, limits.max_event_streams_per_session);
    return HttpServer(std::move(state));
}

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

std::size_t HttpServer::connection_count() const { return state_->book->open; }
std::size_t HttpServer::max_connections() const { return state_->book->max; }
std::size_t HttpServer::event_stream_count() const { return state_->sessions->streams->size(); }
std::size_t HttpServer::max_event_streams() const { return state_->sessions->streams->max; }
std::size_t HttpServer::memory_returns() const { return state_->memory_return->returns(); }
std::size_t HttpServer::body_memory_held() const { return state_->sessions->body_memory->held(); }

tcp::endpoint HttpServer::local_endpoint() const {
    error_code ec;
    return state_->acceptor.local_endpoint(ec);
}

void HttpServer::start() {
    if (state_->started) return;
    state_->started = true;
    asio::co_spawn(state_->acceptor.get_executor(), do_listen(state_),
                   orvale::report_escaped(log(), "HTTP accept task"));
}

}  // namespace frontdesk
