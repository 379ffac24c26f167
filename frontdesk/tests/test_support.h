// Test support for frontdesk: the HTTP test client under short names, a log recorder and a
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
#include "http_test_client/client.h"
#include "synthetic_data/gzip.h"

namespace frontdesk::testing {

using namespace std::chrono_literals;

// The tests' HTTP client, under the names these tests use.
using Client = http_test_client::Connection;
using Reply = http_test_client::Response;
using http_test_client::request;

struct LogLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
};

// One request on a new connection from the loopback address `from`. The service logs only the
// first few refusals of each peer address in a while, so cases that each expect their own
// record are sent from addresses of their own.
Reply request_from(const std::string& from, unsigned short port, std::string_view method,
                   std::string_view target, const std::vector<std::string>& headers = {},
                   std::string_view body = {});
// A loopback address not handed out before in this process: 127.0.1.1, 127.0.1.2, ...
std::string fresh_peer();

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
using synthetic_data::gzip_bytes;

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
