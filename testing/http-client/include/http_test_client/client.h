// A small blocking HTTP/1.1 client over loopback TCP for tests and benchmarks: requests written
// byte for byte when a test needs odd ones, whole responses, chunked bodies, and event streams
// read one server-sent event at a time. Every read gives up at a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvale/unique_fd.h"

namespace http_test_client {

using namespace std::chrono_literals;

// A free loopback TCP port, for a server the test starts a moment later; throws
// std::system_error when none can be had.
std::uint16_t free_port();

struct Response {
    int status = 0;  // 0: no response came (time-out, close or a malformed head)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case ignored).
    std::optional<std::string> header(std::string_view name) const;
    // Every header of that name, in order.
    std::vector<std::string> header_lines(std::string_view name) const;
};

// One TCP connection to 127.0.0.1:port.
class Connection {
public:
    // `timeout` bounds each read that is not given one of its own; `receive_buffer` > 0 sets a
    // small socket receive buffer, for a page that stops reading; `from` is the loopback
    // address to connect from (such as "127.0.0.2", for a second peer), none for the default.
    explicit Connection(std::uint16_t port, std::chrono::milliseconds timeout = 5s, int receive_buffer = 0,
                        const char* from = nullptr);
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return fd_.is_valid(); }
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // Writes the bytes as they are; false when the server has closed (it may close early, with
    // a response that says why).
    bool write(std::string_view bytes);
    // A request: `headers` are whole lines without the line break ("Cookie: a=b"). "Host:
    // localhost" is added unless a Host is given; Content-Length is added for a body, and for
    // an empty POST without Transfer-Encoding, unless given.
    bool send_request(std::string_view method, std::string_view target,
                      const std::vector<std::string>& headers = {}, std::string_view body = {});

    // The next complete response (Content-Length, chunked, or until close); an interim 100 is
    // skipped. A read that ends before the response does (time-out, close) takes nothing: the
    // next read starts at the same response. So do read_head, read_chunk and next_event.
    Response read_response() { return read_response(timeout_); }
    Response read_response(std::chrono::milliseconds timeout);
    // Only the status line and headers, leaving the body to the chunk and event readers.
    Response read_head() { return read_head(timeout_); }
    Response read_head(std::chrono::milliseconds timeout);
    // The next HTTP chunk of a chunked body; none on time-out, "" for the last chunk.
    std::optional<std::string> read_chunk(std::chrono::milliseconds timeout = 5s);
    // The bytes up to and including the next `marker`; none on time-out or close.
    std::optional<std::string> read_until(std::string_view marker, std::chrono::milliseconds timeout = 5s);
    // The next server-sent event of the body: the text after "data: " of one event; none on
    // time-out, end of body or a malformed stream.
    std::optional<std::string> next_event();
    // Whether the server closed the connection before the time-out.
    bool closed_by_server(std::chrono::milliseconds timeout = 5s);

    void close();

private:
    using Deadline = std::chrono::steady_clock::time_point;
    Deadline deadline_after(std::chrono::milliseconds timeout) const;
    bool fill(Deadline deadline);
    // Takes `n` bytes off the front of buf_, keeping them in taken_ until the read under way
    // ends. A read that gives up before the end of its record (a response, a head, a chunk: at
    // its deadline, or at a close) gives them back, so that the next read starts at the same
    // record and not in the middle of it.
    std::string take(std::size_t n);
    void give_back();
    std::optional<std::string> read_line(Deadline deadline);
    std::optional<std::string> read_exact(std::size_t n, Deadline deadline);
    Response read_head_until(Deadline deadline);
    Response read_response_until(Deadline deadline);
    std::optional<std::string> read_chunk_until(Deadline deadline);
    bool take_event_chunk(Deadline deadline);  // moves one chunk of the body into events_

    orvale::UniqueFd fd_;
    std::chrono::milliseconds timeout_;
    std::string buf_;     // bytes received and not yet parsed
    std::string taken_;   // bytes the read under way has taken off buf_
    std::string events_;  // event-stream body bytes not yet split into events
    bool chunked_ = false;
    bool ended_ = false;  // the last chunk of the body came
    bool eof_ = false;    // the server closed
};

// One request on a new connection.
Response request(std::uint16_t port, std::string_view method, std::string_view target,
                 const std::vector<std::string>& headers = {}, std::string_view body = {});

// The value of cookie `name` in a response's Set-Cookie header ("name=value; ..." → value).
std::optional<std::string> cookie_value(const Response& response, std::string_view name);

}  // namespace http_test_client
