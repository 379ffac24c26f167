// A small blocking HTTP/1.1 client over loopback TCP for tests and benchmarks: plain requests,
// and event streams read one server-sent event at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace frontdesk_harness {

struct HttpResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

// One TCP connection to 127.0.0.1:port. Every read gives up after the time-out.
class HttpConnection {
public:
    HttpConnection(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~HttpConnection();
    HttpConnection(HttpConnection&& o) noexcept;
    HttpConnection& operator=(HttpConnection&&) = delete;
    HttpConnection(const HttpConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // Sends the request: `headers` are whole lines without the line break ("Cookie: a=b");
    // Host and, with a body, Content-Length are added.
    bool send_request(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                      std::string_view body = {});
    // Reads a complete response (Content-Length or chunked body, or until close).
    std::optional<HttpResponse> read_response();
    // Reads only the status line and headers, leaving the body to next_event().
    std::optional<HttpResponse> read_response_head();
    // The next server-sent event of a chunked event-stream body: the text after "data: " of one
    // event; none on time-out, end of body or a malformed stream.
    std::optional<std::string> next_event();
    // Whether the server has ended the body (or closed) within the time-out.
    bool body_ended();

    void close();

private:
    bool fill();  // reads more bytes into buf_; false on time-out or close
    bool read_chunk_data();  // moves one chunk of the body into events_; false when none came
    std::optional<std::string> read_line();

    int fd_ = -1;
    std::uint16_t port_;
    std::chrono::milliseconds timeout_;
    std::string buf_;     // bytes received and not yet parsed
    std::string events_;  // body bytes not yet split into events
    bool chunked_ = false;
    bool ended_ = false;
};

// GET/POST in one call on a new connection.
std::optional<HttpResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                         const std::vector<std::string>& headers = {}, std::string_view body = {});

// The value of the session cookie in a response's Set-Cookie header ("name=value; ..." → value).
std::optional<std::string> cookie_value(const HttpResponse& response, std::string_view cookie_name);

}  // namespace frontdesk_harness
