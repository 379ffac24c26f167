#include "lowlevel/body_reader.h"

#include <algorithm>
#include <string_view>

namespace frontdesk::detail {

namespace {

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
            if (!grow_body(parser.get().body(), std::min(window, limit - std::min(limit, taken) + line_limit),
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

}  // namespace

std::function<asio::awaitable<orvale::Result<std::string, BodyError>>()> body_reader(
    Connection& conn, beast::flat_buffer& buffer, Parser& parser, BodyState& state,
    const HttpServerLimits& limits) {
    return [&conn, &buffer, &parser, &state, &limits]() {
        return read_body(conn, buffer, parser, state, limits);
    };
}

}  // namespace frontdesk::detail
