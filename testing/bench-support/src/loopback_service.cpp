/*
 * Builds the HTTP service and runs its event loop, either on the calling thread or on one the
 * object owns. bind() puts every part into one heap-allocated State, whose address stays the same
 * when ownership passes to the LoopbackService, so the server and the loop thread can go on
 * referring to it. Values that other threads ask for are copied before the loop starts.
 */
#include "bench_support/loopback_service.h"

#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "frontdesk/server.h"
#include "frontdesk/service.h"
#include "http_test_client/client.h"

namespace bench_support {

namespace asio = orvale::asio;

namespace {

// Runs until stopped, also while nothing is pending.
void run_loop(asio::io_context& io) {
    // The guard counts as outstanding work: without it run() would return as soon as no handler
    // was pending. io.stop() still ends the loop.
    auto work = asio::make_work_guard(io);
    io.run();
}

}  // namespace

struct LoopbackService::State {
    // Members are destroyed in reverse order, so the loop context and the empty file table outlive
    // the server, which is built on both.
    asio::io_context io;
    frontdesk::EmbeddedFileList no_files{std::span<const frontdesk::EmbeddedFile>{}};
    std::optional<frontdesk::HttpServer> server;
    orvale::Receiver<frontdesk::EventStreamConnection> new_connections;
    orvale::Receiver<frontdesk::CallbackWithSession> callbacks;
    std::thread loop;
    // Read at the start, so that benchmark threads need not ask the server while the loop runs.
    std::uint16_t port = 0;
    std::size_t max_connections = 0;
};

orvale::Result<std::unique_ptr<LoopbackService>, frontdesk::Error> LoopbackService::bind(
    LoopbackOptions options) {
    auto st = std::make_unique<State>();
    frontdesk::FrontdeskConfig config;
    config.serve_path_prefix = "build/";
    config.embedded_files = options.files ? options.files : &st->no_files;
    config.channel_capacity = 10;
    config.cookie_name = "orvale-client";
    auto [service, new_connections] =
        frontdesk::FrontdeskService::create(std::move(config), options.secret, 10, "/orvale-events");
    st->new_connections = std::move(new_connections);
    // The listener has to be added here, because the service is moved into the server just below.
    if (options.callback_capacity > 0)
        st->callbacks = service.add_callback_listener(options.callback_capacity);
    // Port 0 lets the system choose a free port, so the real number is read back from the local
    // endpoint afterwards.
    auto server =
        frontdesk::HttpServer::bind(st->io, {asio::ip::make_address("127.0.0.1"), 0}, std::move(service));
    if (!server) return orvale::fail(std::move(server.error()));
    st->server.emplace(std::move(*server));
    st->port = st->server->local_endpoint().port();
    st->max_connections = st->server->max_connections();
    st->server->start();
    return std::unique_ptr<LoopbackService>(new LoopbackService(std::move(st)));
}

LoopbackService::LoopbackService(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopbackService::~LoopbackService() {
    // The stop must come before the join, since the work guard would otherwise keep the thread
    // running forever. A loop entered through run() is not waited for and must have returned by
    // now.
    state_->io.stop();
    if (state_->loop.joinable()) state_->loop.join();
}

asio::io_context& LoopbackService::io() { return state_->io; }
std::uint16_t LoopbackService::port() const { return state_->port; }
std::size_t LoopbackService::max_connections() const { return state_->max_connections; }

orvale::Receiver<frontdesk::EventStreamConnection> LoopbackService::take_new_connections() {
    return std::move(state_->new_connections);
}

orvale::Receiver<frontdesk::CallbackWithSession> LoopbackService::take_callbacks() {
    return std::move(state_->callbacks);
}

void LoopbackService::run_in_thread() {
    // Call at most once: assigning to a std::thread that is still joinable terminates the process.
    // The raw State pointer stays valid because the destructor joins before it frees the state.
    state_->loop = std::thread([st = state_.get()] { run_loop(st->io); });
}

void LoopbackService::run() { run_loop(state_->io); }

std::string session_cookie(std::uint16_t port) {
    // The loop must already be running on another thread, or nothing answers this request.
    auto cookie =
        http_test_client::cookie_value(http_test_client::request(port, "GET", "/"), "orvale-client");
    return cookie ? "Cookie: orvale-client=" + *cookie : std::string();
}

}  // namespace bench_support
