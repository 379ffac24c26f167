/*
 * Sends requests over one socket and parses the responses out of a byte buffer that lasts between
 * calls. Only fill() receives; it appends to buf_, and the line, chunk and body readers consume
 * from the front, so bytes beyond the current item wait for the next reader. Chunk contents pass
 * through events_, from which read_response() takes a whole body and next_event() cuts single
 * events. send_request() resets the body state and read_response_head() then sets chunked_, so the
 * calls must come in that order.
 */
#include "frontdesk_harness/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace frontdesk_harness {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: std::tolower is undefined for negative values, which a plain
               // char above 127 can have.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

HttpConnection::HttpConnection(std::uint16_t port, std::chrono::milliseconds timeout)
    : port_(port), timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        // After a failed connect the descriptor is -1, which connected() reports and on which
        // send_request() and fill() return false.
        fd_ = -1;
        return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() { close(); }

// The source is left with -1, so its destructor does not close the descriptor that moved here.
HttpConnection::HttpConnection(HttpConnection&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      port_(o.port_),
      timeout_(o.timeout_),
      buf_(std::move(o.buf_)),
      events_(std::move(o.events_)),
      chunked_(o.chunked_),
      ended_(o.ended_) {}

void HttpConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool HttpConnection::send_request(std::string_view method, std::string_view target,
                                  const std::vector<std::string>& headers, std::string_view body) {
    if (fd_ < 0) return false;
    std::string req;
    req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool has_host = false;
    for (const auto& h : headers) {
        // A Host line from the caller, in whatever case, suppresses the default one added below.
        if (h.size() >= 5 && iequals(std::string_view(h).substr(0, 5), "host:")) has_host = true;
        req.append(h).append("\r\n");
    }
    if (!has_host) req.append("Host: 127.0.0.1:").append(std::to_string(port_)).append("\r\n");
    // A POST with an empty body still announces length 0, so the server need not guess whether a
    // body follows.
    if (!body.empty() || method == "POST") req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    req.append("\r\n").append(body);
    std::size_t off = 0;
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error return instead of a SIGPIPE that would end the process.
    while (off < req.size()) {
        ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    // buf_ is kept, so the previous response must have been read to its end before another request
    // goes out on this connection.
    chunked_ = false;
    ended_ = false;
    events_.clear();
    return true;
}

// The time-out covers one wait for data, not a whole response: a body arriving in many pieces may
// take longer in total. A closed connection also wakes poll(), and recv() then returns 0.
bool HttpConnection::fill() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> HttpConnection::read_line() {
    for (;;) {
        // The search covers the whole buffer again after each fill, so a line break split between
        // two receives is still found.
        auto pos = buf_.find("\r\n");
        if (pos != std::string::npos) {
            std::string line = buf_.substr(0, pos);
            buf_.erase(0, pos + 2);
            return line;
        }
        if (!fill()) return std::nullopt;
    }
}

std::optional<HttpResponse> HttpConnection::read_response_head() {
    auto status_line = read_line();
    // "HTTP/1.1 200" has 12 characters and its code starts at offset 9, which the parse below
    // relies on.
    if (!status_line || status_line->size() < 12) return std::nullopt;
    HttpResponse res;
    res.status = static_cast<unsigned>(std::atoi(status_line->c_str() + 9));
    for (;;) {
        auto line = read_line();
        if (!line) return std::nullopt;
        if (line->empty()) break;
        auto colon = line->find(':');
        if (colon == std::string::npos) continue;
        res.headers.emplace_back(std::string(trim(std::string_view(*line).substr(0, colon))),
                                 std::string(trim(std::string_view(*line).substr(colon + 1))));
    }
    auto te = res.header("Transfer-Encoding");
    chunked_ = te && iequals(*te, "chunked");
    return res;
}

bool HttpConnection::read_chunk_data() {
    if (ended_) return false;
    auto size_line = read_line();
    if (!size_line) return false;
    // Parsing stops at the first non-hexadecimal character, so a chunk extension is ignored:
    // "1a;x=1" gives 26.
    const std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
    if (size == 0) {
        read_line();  // the empty line after the last chunk
        ended_ = true;
        return false;
    }
    // The two extra bytes are the line break that closes each chunk. It is waited for and erased
    // with the data but not copied to events_.
    while (buf_.size() < size + 2)
        if (!fill()) return false;
    events_.append(buf_, 0, size);
    buf_.erase(0, size + 2);
    return true;
}

std::optional<HttpResponse> HttpConnection::read_response() {
    auto res = read_response_head();
    if (!res) return std::nullopt;
    if (chunked_) {
        while (read_chunk_data()) {
        }
        res->body = std::move(events_);
        events_.clear();
        return res;
    }
    if (auto len = res->header("Content-Length")) {
        const std::size_t n = std::strtoul(len->c_str(), nullptr, 10);
        while (buf_.size() < n)
            if (!fill()) return std::nullopt;
        res->body = buf_.substr(0, n);
        buf_.erase(0, n);
        return res;
    }
    // These statuses never carry a body; without this exit the loop below would wait for a close
    // or the time-out.
    if (res->status == 204 || res->status == 304 || res->status / 100 == 1) return res;
    while (fill()) {
    }
    res->body = std::move(buf_);
    buf_.clear();
    return res;
}

// Events and chunks need not line up. One event may span several chunks, and a chunk holding
// "data: a\n\ndata: b\n\n" gives "a" now and "b" on the next call without reading more.
std::optional<std::string> HttpConnection::next_event() {
    for (;;) {
        auto end = events_.find("\n\n");
        if (end != std::string::npos) {
            std::string ev = events_.substr(0, end);
            events_.erase(0, end + 2);
            if (ev.rfind("data: ", 0) != 0) return std::nullopt;
            return ev.substr(6);
        }
        if (chunked_) {
            if (!read_chunk_data()) return std::nullopt;
        } else {
            if (!fill()) return std::nullopt;
            events_ += buf_;
            buf_.clear();
        }
    }
}

// With a chunked body, the chunks that arrive meanwhile stay in events_ for next_event(). Each one
// starts a new wait, so a steady stream keeps this call busy beyond a single time-out.
bool HttpConnection::body_ended() {
    if (!chunked_) return !fill();
    while (read_chunk_data()) {
    }
    return ended_;
}

std::optional<HttpResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                         const std::vector<std::string>& headers, std::string_view body) {
    HttpConnection c(port);
    if (!c.send_request(method, target, headers, body)) return std::nullopt;
    return c.read_response();
}

std::optional<std::string> cookie_value(const HttpResponse& response, std::string_view cookie_name) {
    auto h = response.header("Set-Cookie");
    if (!h) return std::nullopt;
    std::string_view v = *h;
    // The "=" must follow the name directly, so asking for "sid" does not match a cookie called
    // "sid2".
    if (!v.starts_with(cookie_name) || v.size() <= cookie_name.size() || v[cookie_name.size()] != '=')
        return std::nullopt;
    v.remove_prefix(cookie_name.size() + 1);
    return std::string(v.substr(0, v.find(';')));
}

}  // namespace frontdesk_harness
