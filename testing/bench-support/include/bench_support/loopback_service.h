// The browser service for benchmarks, on a free port of 127.0.0.1 and configured as the program
// configures it: embedded files under "build/", the session cookie "orvale-client", the event
// stream at "/orvale-events", 10 events buffered per stream, the server's limits as shipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "frontdesk/embedded.h"
#include "frontdesk/error.h"
#include "frontdesk/types.h"
#include "orvale/asio.h"
#include "orvale/channel.h"
#include "orvale/result.h"

namespace bench_support {

struct LoopbackOptions {
    const frontdesk::EmbeddedFileMap* files = nullptr;  // none: an empty table; must outlive the service
    std::string secret = "bench-secret";                // signs the session cookies
    std::size_t callback_capacity = 0;                  // a callback listener of this capacity; 0: none
};

class LoopbackService {
public:
    // Binds and starts accepting once the loop runs.
    static orvale::Result<std::unique_ptr<LoopbackService>, frontdesk::Error> bind(LoopbackOptions options);
    // Stops the loop and waits for its thread, when it has one.
    ~LoopbackService();
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    orvale::asio::io_context& io();
    std::uint16_t port() const;
    // The server's cap on open connections.
    std::size_t max_connections() const;
    // The new event streams, for frontdesk::start_state_broadcast; taken once, before the loop runs.
    orvale::Receiver<frontdesk::EventStreamConnection> take_new_connections();
    // The accepted callbacks (when a listener was asked for); taken once.
    orvale::Receiver<frontdesk::CallbackWithSession> take_callbacks();

    // Runs the loop on a thread of its own until the service is destroyed.
    void run_in_thread();
    // Runs the loop on the calling thread until it is stopped.
    void run();

    struct State;

private:
    explicit LoopbackService(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// "Cookie: orvale-client=<token>": the session the service at `port` gives a page that asks for
// its first file, as a header line; empty when none came.
std::string session_cookie(std::uint16_t port);

}  // namespace bench_support
