/*
 * Drives HTTP/1.1 over a plain loopback TCP socket, and picks listening ports for the servers
 * under test. Received bytes gather in buf_; while a record is parsed, take moves them to taken_,
 * so a read that gives up can put them back and the next read starts at the same byte. Reading a
 * head sets chunked_, which decides how read_response and next_event find their data, so the head
 * comes before next_event. send_request resets that per-response state but leaves buf_ alone. Each
 * timed read turns its timeout into one deadline shared by all its waits.
 */
#include "http_test_client/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <random>
#include <system_error>

namespace http_test_client {

namespace {

// Binds a loopback socket to `port` (0: any) and, when that works, leaves one connection's end on
// the port in TIME_WAIT for the next minute; returns the port, or 0 when it is not free. The bind
// is made without SO_REUSEADDR, so it fails while anything holds the port, a connection's
// TIME_WAIT included: another pick in the next minute passes it over, while the server the port
// is for, which binds with SO_REUSEADDR as servers do, gets it.
std::uint16_t reserve_loopback(std::uint16_t port) {
    const orvale::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    // getsockname overwrites `a` with the bound address, so when `port` is 0 the later connect and
    // the return value use the port the kernel chose.
    if (!listener.is_valid() || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    // The accepted end inherits SO_REUSEADDR, which the server's bind needs of it; it closes
    // first, so it is the end that waits in TIME_WAIT. Should a step fail, the port is free still,
    // only not kept from other picks.
    const int on = 1;
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::listen(listener.get(), 1) != 0)
        return ntohs(a.sin_port);
    const orvale::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // One thread can connect before it accepts because the kernel completes the handshake into the
    // listen backlog. `accepted` dies at the inner brace, while `client` is still open, which
    // makes it the end that closes first.
    if (client.is_valid() && ::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const orvale::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    return ntohs(a.sin_port);
}

// The ports from 20000 up that the kernel never hands out on its own (for a connect or a bind to
// port 0); empty when that range leaves too few of them.
std::vector<std::uint16_t> ports_outside_ephemeral_range() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0, high = 0;
    // An unreadable range gives an empty list, and free_port then lets the kernel choose.
    if (!(in >> low >> high)) return {};
    std::vector<std::uint16_t> ports;
    // With a range of 32768 to 60999 this keeps 20000-32767 and 61000-65535, 17304 ports. The
    // counter is wider than 16 bits because a 16-bit one would wrap before reaching 65536.
    for (unsigned p = 20000; p < 65536; ++p)
        if (p < low || p > high) ports.push_back(static_cast<std::uint16_t>(p));
    if (ports.size() < 1000) ports.clear();
    return ports;
}

}  // namespace

// The server that gets this port binds it a moment later, and meanwhile the tests beside this
// one open connections and pick ports of their own: the port is drawn from outside the range the
// kernel hands out for connections when it can, and kept from other picks for a minute.
std::uint16_t free_port() {
    // The range is read once per process. The generator is per thread, so concurrent callers need
    // no lock.
    static const std::vector<std::uint16_t> ports = ports_outside_ephemeral_range();
    thread_local std::mt19937 random{std::random_device{}()};
    for (int tries = 0; !ports.empty() && tries < 200; ++tries) {
        const std::uint16_t port =
            ports[std::uniform_int_distribution<std::size_t>(0, ports.size() - 1)(random)];
        // A refused port comes back as 0, which is not in the list, so equality means the port was
        // bound and is ours to hand out.
        if (reserve_loopback(port) == port) return port;
    }
    if (const std::uint16_t port = reserve_loopback(0)) return port;
    throw std::system_error(errno, std::generic_category(), "no free loopback port");
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The size check must come first: std::equal reads as many characters of `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 127 may be,
               // hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Works on raw "Name: value" lines. The colon must directly follow the name: "host" matches "Host:
// x" but not "Hostname: x". The length test keeps the index in bounds.
bool has_header(const std::vector<std::string>& lines, std::string_view name) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.size() > name.size() && line[name.size()] == ':' &&
               iequals(std::string_view(line).substr(0, name.size()), name);
    });
}

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A number in `text` of that base, or none when `text` is not only such a number.
std::optional<std::size_t> parse_size(std::string_view text, int base) {
    std::size_t n = 0;
    // from_chars accepts no leading blanks, no sign and no "0x", so callers trim first. Empty text
    // and a value too large for size_t both give none.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return n;
}

}  // namespace

// With repeated headers the first one received wins; header_lines returns them all, in the order
// received.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> Response::header_lines(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) out.push_back(v);
    return out;
}

// Failure does not throw: it leaves fd_ empty, which write and fill check before they touch the
// socket.
Connection::Connection(std::uint16_t port, std::chrono::milliseconds timeout, int receive_buffer,
                       const char* from)
    : timeout_(timeout) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_.is_valid()) return;
    // Set before connect, because the TCP window scale is settled in the handshake from the buffer
    // size.
    if (receive_buffer > 0)
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Gives the connection a chosen source address, such as 127.0.0.2. The source port stays 0, so
    // the kernel picks it; the bind has to precede connect.
    if (from) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
            ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            close();
            return;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        return;
    }
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Bytes already in buf_ survive, so records that came whole before the close can still be read.
void Connection::close() { fd_.reset(); }

bool Connection::write(std::string_view bytes) {
    if (!fd_.is_valid()) return false;
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a connection
        // closed by the peer an error return here instead of a SIGPIPE that would end the test
        // process.
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Connection::send_request(std::string_view method, std::string_view target,
                              const std::vector<std::string>& headers, std::string_view body) {
    std::string req;
    req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    if (!has_header(headers, "host")) req.append("Host: localhost\r\n");
    for (const auto& h : headers) req.append(h).append("\r\n");
    // A caller that passes its own framing header must pass a body that already fits it, as
    // nothing is encoded here. Otherwise a POST with no body gets "Content-Length: 0", while a GET
    // with no body gets no length at all.
    const bool framed = has_header(headers, "content-length") || has_header(headers, "transfer-encoding");
    if (!framed && (!body.empty() || method == "POST"))
        req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    req.append("\r\n").append(body);
    // These describe the previous response. buf_ is kept, since it may hold responses to earlier
    // requests that are still unread.
    chunked_ = false;
    ended_ = false;
    events_.clear();
    return write(req);
}

Connection::Deadline Connection::deadline_after(std::chrono::milliseconds timeout) const {
    return std::chrono::steady_clock::now() + timeout;
}

// Waits for and appends at most one recv's worth of bytes; true means buf_ grew. False covers
// time-out, a closed socket and end of stream, and eof_ tells the last from the others.
bool Connection::fill(Deadline deadline) {
    if (eof_ || !fd_.is_valid()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must return here, as poll takes a negative timeout to mean wait without limit. The cast
    // truncates, so less than a millisecond left counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
    // Zero is the server's orderly close; an error such as a reset is treated as the end of the
    // stream too.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
}

std::string Connection::take(std::size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    taken_ += out;
    return out;
}

// Puts the taken bytes back ahead of the unread ones: taken "5\r\n" and unread "hel" become
// "5\r\nhel". Clearing taken_ stops them from being inserted twice; the public reads clear it at
// their start so that an earlier record is not restored.
void Connection::give_back() {
    buf_.insert(0, taken_);
    taken_.clear();
}

std::optional<std::string> Connection::read_line(Deadline deadline) {
    for (;;) {
        const auto pos = buf_.find("\r\n");
        if (pos != std::string::npos) {
            // The line end is taken along with the line so that give_back can restore it, then cut
            // from the result: for "5\r\n" pos is 1, three bytes are taken and "5" is returned.
            std::string line = take(pos + 2);
            line.resize(pos);
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<std::string> Connection::read_exact(std::size_t n, Deadline deadline) {
    while (buf_.size() < n)
        if (!fill(deadline)) return std::nullopt;
    return take(n);
}

// Status 0 marks a head that did not come whole or could not be parsed; its bytes are then put
// back.
Response Connection::read_head(std::chrono::milliseconds timeout) {
    taken_.clear();
    Response r = read_head_until(deadline_after(timeout));
    if (r.status == 0) give_back();
    return r;
}

Response Connection::read_head_until(Deadline deadline) {
    for (;;) {
        // "HTTP/1.1 200 OK"
        auto status_line = read_line(deadline);
        if (!status_line || status_line->size() < 12) return {};
        // "HTTP/1.1 " is nine characters, so the code sits at 9 to 11, and the length check of 12
        // guarantees it is there.
        auto status = parse_size(std::string_view(*status_line).substr(9, 3), 10);
        if (!status) return {};
        Response r;
        r.status = static_cast<int>(*status);
        for (;;) {
            auto line = read_line(deadline);
            if (!line) return {};
            if (line->empty()) break;
            const auto colon = line->find(':');
            if (colon == std::string::npos) continue;
            // Split at the first colon only, so a value such as "localhost:80" keeps its own.
            r.headers.emplace_back(std::string(trim(std::string_view(*line).substr(0, colon))),
                                   std::string(trim(std::string_view(*line).substr(colon + 1))));
        }
        // An interim 100 is skipped and the real head read under the same deadline. Its bytes stay
        // in taken_, so a later failure restores it as well.
        if (r.status == 100) continue;
        auto te = r.header("Transfer-Encoding");
        // Per-response state changes only once the whole head is in, so a failed read leaves it as
        // it was.
        chunked_ = te && iequals(*te, "chunked");
        ended_ = false;
        events_.clear();
        return r;
    }
}

std::optional<std::string> Connection::read_chunk_until(Deadline deadline) {
    auto size_line = read_line(deadline);
    if (!size_line) return std::nullopt;
    auto size = parse_size(trim(*size_line), 16);
    if (!size) return std::nullopt;
    auto data = read_exact(*size, deadline);
    // The line read after the data eats its closing "\r\n": "5\r\nhello\r\n" uses 3 + 5 + 2 bytes.
    // After a zero size the same call eats the blank line that ends the body.
    if (!data || !read_line(deadline)) return std::nullopt;
    return data;
}

// An empty string is the closing chunk; none means the read gave up and buf_ is as before.
std::optional<std::string> Connection::read_chunk(std::chrono::milliseconds timeout) {
    taken_.clear();
    auto chunk = read_chunk_until(deadline_after(timeout));
    if (!chunk) give_back();
    return chunk;
}

Response Connection::read_response(std::chrono::milliseconds timeout) {
    taken_.clear();
    Response r = read_response_until(deadline_after(timeout));
    if (r.status == 0) give_back();
    return r;
}

Response Connection::read_response_until(Deadline deadline) {
    Response r = read_head_until(deadline);
    if (r.status == 0) return r;
    if (chunked_) {
        for (;;) {
            auto chunk = read_chunk_until(deadline);
            // Status 0 makes read_response put back the head and all chunks read so far, not just
            // the last one.
            if (!chunk) return {};
            if (chunk->empty()) break;
            r.body += *chunk;
        }
        ended_ = true;
    } else if (auto len = r.header("Content-Length")) {
        auto n = parse_size(*len, 10);
        if (!n) return {};
        auto data = read_exact(*n, deadline);
        if (!data) return {};
        r.body = std::move(*data);
    } else if (r.status != 204 && r.status != 304 && r.status / 100 != 1) {
        // Neither framing: the body ends when the server closes. A read that gives up first (at its
        // deadline) has not seen the end of the body, and takes nothing.
        while (fill(deadline)) {
        }
        if (!eof_) return {};
        r.body = std::move(buf_);
        // A moved-from string has unspecified contents, so it is emptied explicitly.
        buf_.clear();
    }
    // A 204 or 304 without framing headers arrives here with an empty body and does not wait for
    // the close.
    return r;
}

// Works on raw bytes, chunk framing included, and returns them up to and including the marker.
// Nothing is removed until the marker is found, so taken_ is not needed.
std::optional<std::string> Connection::read_until(std::string_view marker,
                                                  std::chrono::milliseconds timeout) {
    const auto deadline = deadline_after(timeout);
    for (;;) {
        const auto pos = buf_.find(marker);
        if (pos != std::string::npos) {
            std::string out = buf_.substr(0, pos + marker.size());
            buf_.erase(0, pos + marker.size());
            return out;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

bool Connection::take_event_chunk(Deadline deadline) {
    if (ended_) return false;
    taken_.clear();
    auto chunk = read_chunk_until(deadline);
    if (!chunk) {
        give_back();
        return false;
    }
    if (chunk->empty()) {
        ended_ = true;
        return false;
    }
    // A chunk may hold part of an event or several, so its data is joined to what earlier chunks
    // left.
    events_ += *chunk;
    return true;
}

std::optional<std::string> Connection::next_event() {
    const auto deadline = deadline_after(timeout_);
    for (;;) {
        // A blank line ends an event. From "data: hi\n\n" the result is "hi": the separator is
        // erased with the event and the six-character prefix dropped.
        const auto end = events_.find("\n\n");
        if (end != std::string::npos) {
            std::string event = events_.substr(0, end);
            events_.erase(0, end + 2);
            if (!event.starts_with("data: ")) return std::nullopt;
            return event.substr(6);
        }
        if (chunked_) {
            if (!take_event_chunk(deadline)) return std::nullopt;
        } else {
            // Bytes that arrived together with the head are used before waiting for more.
            if (buf_.empty() && !fill(deadline)) return std::nullopt;
            events_ += buf_;
            buf_.clear();
        }
    }
}

// Data that arrives while waiting is kept in buf_ for later reads, and only eof_ decides the
// answer.
bool Connection::closed_by_server(std::chrono::milliseconds timeout) {
    const auto deadline = deadline_after(timeout);
    while (!eof_ && std::chrono::steady_clock::now() < deadline) fill(deadline);
    return eof_;
}

// Uses a fresh connection per call; a failed connect, send or read all give status 0.
Response request(std::uint16_t port, std::string_view method, std::string_view target,
                 const std::vector<std::string>& headers, std::string_view body) {
    Connection c(port);
    if (!c.send_request(method, target, headers, body)) return {};
    return c.read_response();
}

std::optional<std::string> cookie_value(const Response& response, std::string_view name) {
    auto h = response.header("Set-Cookie");
    if (!h) return std::nullopt;
    std::string_view v = *h;
    // Requiring '=' right after the name keeps "sid" from matching "sid2=x". From "sid=abc;
    // Path=/" the result is "abc"; with no ';' the rest of the line is the value.
    if (!v.starts_with(name) || v.size() <= name.size() || v[name.size()] != '=') return std::nullopt;
    v.remove_prefix(name.size() + 1);
    return std::string(v.substr(0, v.find(';')));
}

}  // namespace http_test_client
