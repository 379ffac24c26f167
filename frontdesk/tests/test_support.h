// Test support for frontdesk: a small blocking HTTP client over a plain socket (so that odd
// requests can be written byte for byte), an event-stream reader, a log recorder and a
// fixture that serves a FrontdeskService with a tiny file table on a loopback port.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "frontdesk/highlevel.h"
#include "frontdesk/server.h"
#include "frontdesk/service.h"

namespace frontdesk::testing {

using namespace std::chrono_literals;

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_lines(std::string_view name) const;
};

// One TCP connection to the server.
class Client {
public:
    // `receive_buffer` > 0 sets a small socket receive buffer, for a page that stops reading.
    explicit Client(unsigned short port, int receive_buffer = 0);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void write(std::string_view bytes);
    // A request with the given method, target and header lines ("Name: value"); Host is added
    // unless one is given.
    void send_request(std::string_view method, std::string_view target, const std::vector<std::string>& headers = {},
                      std::string_view body = {});
    // The next response; status 0 when the connection closed or nothing came in time.
    Reply read_reply(std::chrono::milliseconds timeout = 5s);
    // Reads only the status line and headers of a streamed response.
    Reply read_head(std::chrono::milliseconds timeout = 5s);
    // The next HTTP chunk of a chunked body; none on time-out, "" for the last chunk.
    std::optional<std::string> read_chunk(std::chrono::milliseconds timeout = 5s);
    // The bytes up to and including the next `marker`; none on time-out or end.
    std::optional<std::string> read_until(std::string_view marker, std::chrono::milliseconds timeout = 5s);
    // Whether the server closed the connection (within the time-out).
    bool closed_by_server(std::chrono::milliseconds timeout = 5s);
    void close();

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> read_exact(std::size_t n, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// One request on a new connection.
Reply request(unsigned short port, std::string_view method, std::string_view target,
              const std::vector<std::string>& headers = {}, std::string_view body = {});

struct LogLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
};

// Records every log line while it exists.
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    std::vector<LogLine> lines() const;
    std::vector<LogLine> matching(std::string_view fragment) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

// The state used in place of the application's: two fields and a float with IEEE equality.
struct TestState {
    int counter = 0;
    std::string text;
    double value = 0.0;
    friend bool operator==(const TestState&, const TestState&) = default;
};
std::string serialize_test_state(const TestState& s);

// A gzip member of `text`.
std::vector<std::uint8_t> gzip_bytes(std::string_view text);

// The running service: the loop runs on a thread of its own.
class Served {
public:
    struct Options {
        std::string secret = "test-secret";
        std::string bind_address = "127.0.0.1";
        std::size_t callback_listeners = 1;
        std::size_t listener_capacity = 10;
        std::size_t channel_capacity = 10;
        bool broadcast = true;
        HttpServerLimits limits{};
    };
    Served();
    explicit Served(Options options);
    ~Served();

    unsigned short port() const { return port_; }
    HttpServer& server() { return *server_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // A valid cookie header line for a new session, and its key.
    std::pair<std::string, SessionKey> new_session();
    // Runs `f` on the event loop and waits for it.
    template <class F>
    void on_loop(F&& f) {
        std::promise<void> done;
        orvale::asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    void modify(const std::function<void(TestState&)>& edit);

    orvale::asio::io_context io_;
    std::shared_ptr<Store<TestState>> store;
    std::vector<orvale::Receiver<CallbackWithSession>> listeners;
    orvale::Receiver<ConnectionEvent> connection_events;
    orvale::Receiver<EventStreamConnection> raw_connections;  // when the broadcast is off
    std::optional<FrontdeskService> service;
    std::string secret;

private:
    std::optional<HttpServer> server_;
    std::thread thread_;
    unsigned short port_ = 0;
};

}  // namespace frontdesk::testing

namespace frontdesk::testing {

// A token made here, independently of the service's own code: base64url parts of the given
// header and claims texts, signed with HMAC of `digest` ("SHA256", "SHA384", "SHA512"); an
// empty digest leaves the signature empty.
std::string mint_token(std::string_view header_json, std::string_view claims_json, std::string_view secret,
                       std::string_view digest = "SHA256");
std::string b64url(std::string_view bytes);
std::string b64url_decode(std::string_view text);

}  // namespace frontdesk::testing
