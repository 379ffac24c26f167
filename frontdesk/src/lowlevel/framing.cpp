#include "lowlevel/framing.h"

#include <boost/beast/http.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "lowlevel/head_scan.h"
#include "lowlevel/lowlevel_log.h"
#include "orvale/result.h"

namespace frontdesk::detail {

namespace {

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
    SPDLOG_LOGGER_DEBUG(lowlevel_log(), "bad request: {}", ec.message());
    co_await write_status_and_close(conn, http::status::bad_request, limits);
}

// Whether the head frames its body soundly; a head that does not is refused with its status.
asio::awaitable<bool> check_framing(Connection& conn, const Parser& parser, const HttpServerLimits& limits) {
    const Framing framing = framing_of(parser);
    if (framing == Framing::Sound) co_return true;
    SPDLOG_LOGGER_DEBUG(lowlevel_log(), "refused request: Transfer-Encoding {}",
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
    HeadScan scan(limits.header_limit, limits.max_header_fields);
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

}  // namespace

asio::awaitable<bool> read_head(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                const HttpServerLimits& limits, bool first) {
    // Waiting for a request: this connection may be closed to make room for a new one.
    conn.start_waiting();
    if (!first) {
        const bool ready = co_await await_next_request(conn, buffer, limits);
        if (!ready) co_return false;
    }
    auto head = co_await receive_head(conn, buffer, limits);
    conn.leave();
    error_code ec = head ? error_code() : head.error();
    log_if_deadline_passed(ec);
    if (deadline_passed(ec) || !conn.socket().is_open()) co_return false;
    if (!ec) {
        buffer.consume(parser.put(asio::buffer(buffer.data().data(), *head), ec));
        if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
    }
    if (ec) {
        co_await refuse_head(conn, ec, limits);
        co_return false;
    }
    conn.stream.expires_never();
    co_return co_await check_framing(conn, parser, limits);
}

}  // namespace frontdesk::detail
