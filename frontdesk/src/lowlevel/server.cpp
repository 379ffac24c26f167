/*
 * Opens the listening socket, settles the caps on connections and event streams, and hands each
 * accepted connection to a session coroutine of its own. bind() does all the setup that can fail
 * and returns a server that listens but accepts nothing yet; start() then launches the accept
 * loop. The server object and the loop share one State, while a session is given only its
 * connection, a copy of the service and the shared session context.
 */
#include "frontdesk/server.h"

#include <boost/beast/core.hpp>

#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "lowlevel/body_memory.h"
#include "lowlevel/connection.h"
#include "lowlevel/http_session.h"
#include "lowlevel/lowlevel_log.h"
#include "lowlevel/server_state.h"
#include "lowlevel/stream_book.h"
#include "orvale/error.h"
#include "orvale/task_end.h"

namespace frontdesk {

namespace asio = orvale::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::ConnectionBook;
using detail::lowlevel_log;
using detail::SessionContext;
using detail::StreamBook;

namespace {

// Failures that last until something is released, by this process or elsewhere in the system, so
// that retrying at a fixed short interval would gain nothing.
bool out_of_descriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

// Holding `state` by shared pointer keeps the acceptor alive for as long as the loop runs.
asio::awaitable<void> do_listen(std::shared_ptr<HttpServer::State> state) {
    auto executor = co_await asio::this_coro::executor;
    constexpr auto kFirstPause = std::chrono::milliseconds(10);
    constexpr auto kLongestPause = std::chrono::milliseconds(1000);
    auto pause = kFirstPause;
    bool failing = false;
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await state->acceptor.async_accept(detail::with_ec(ec));
        // A cancelled or closed acceptor ends the loop; any other error is retried.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Without a descriptor the waiting connection stays in the queue and accepting
            // again at once would spin: pause, longer each time, and log only the first failure
            // of a run.
            if (!failing) SPDLOG_LOGGER_WARN(lowlevel_log(), "accept failed: {}", ec.message());
            failing = true;
            // The pause is chosen before the wait overwrites `ec`. Over a run of failures it goes
            // 10, 20, 40 and so on up to 640 ms, then stays at 1000 ms; errors other than
            // exhaustion wait 10 ms each time. The next success resets it.
            asio::steady_timer timer(executor, out_of_descriptors(ec) ? pause : kFirstPause);
            co_await timer.async_wait(detail::with_ec(ec));
            pause = std::min(pause * 2, kLongestPause);
            continue;
        }
        if (failing) SPDLOG_LOGGER_INFO(lowlevel_log(), "accepting connections again");
        failing = false;
        pause = kFirstPause;
        // Eviction is tried only at the cap, and the new connection is turned away only if nothing
        // could be evicted.
        if (state->book->open >= state->book->max && !state->book->evict_one()) {
            // Every open connection is being served: this one cannot be.
            SPDLOG_LOGGER_DEBUG(lowlevel_log(), "connection limit {} reached; closing a new connection",
                                state->book->max);
            socket.close(ec);
            continue;
        }
        // Small writes, such as single events, should not wait for earlier data to be
        // acknowledged. A failure here is ignored, as the connection works without the option.
        socket.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<detail::Connection>(std::move(socket), state->book);
        asio::co_spawn(executor, detail::do_session(std::move(conn), state->service, state->sessions),
                       orvale::report_escaped(lowlevel_log(), "HTTP connection task"));
    }
}

// Raises the soft limit on open descriptors to the hard limit; the result is the soft limit.
std::size_t raise_descriptor_limit() {
    // If the limit cannot be read, 1024 is assumed; if it cannot be raised, the old soft limit is
    // returned. An unlimited value is cut to the largest int, as descriptors are ints.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    if (rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int>::max();
    return static_cast<std::size_t>(rl.rlim_cur);
}

// The cap on connections when none is configured: the descriptor limit less what the rest of
// the program (camera, files, ROS, event loop) may need.
std::size_t default_max_connections(std::size_t descriptors) {
    // With 1024 descriptors the cap is 768. At 512 or fewer the reserve would take half or more,
    // so the cap is half instead: 400 gives 200.
    constexpr std::size_t kReserve = 256;
    return descriptors > 2 * kReserve ? descriptors - kReserve : descriptors / 2;
}

// The names of this machine that a Host header may give: its host name as configured, the part
// before the first dot, and the fully qualified name the resolver gives for it.
std::vector<std::string> own_host_names() {
    std::vector<std::string> names;
    // The zeroed last byte is never offered to gethostname, so the name is terminated even if it
    // was cut short.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return names;
    std::string name(buf);
    names.push_back(name);
    // A configured name "robot.lab" also yields "robot". Duplicates in the list do no harm, since
    // it is only searched for a match.
    if (auto dot = name.find('.'); dot != std::string::npos) names.push_back(name.substr(0, dot));
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found) {
        if (found->ai_canonname && *found->ai_canonname) names.emplace_back(found->ai_canonname);
        freeaddrinfo(found);
    }
    return names;
}

}  // namespace

orvale::Result<HttpServer, Error> HttpServer::bind(asio::io_context& io, const tcp::endpoint& endpoint,
                                                   FrontdeskService service, HttpServerLimits limits) {
    // Raised before the caps are worked out, because the default cap on connections follows from
    // it. The new limit holds for the whole process.
    const std::size_t descriptors = raise_descriptor_limit();
    auto state = std::make_shared<State>(io, std::move(service), limits);
    std::string where = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    error_code ec;
    state->acceptor.open(endpoint.protocol(), ec);
    if (ec) return orvale::fail(Error::from_kind(HttpError{ec, "opening a socket for " + where}));
    // Must come before bind() to have an effect: it lets a restarted server take its port while
    // old connections linger. An error here is overwritten by the result of bind().
    state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    state->acceptor.bind(endpoint, ec);
    if (ec) return orvale::fail(Error::from_kind(HttpError{ec, "binding " + where}));
    state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return orvale::fail(Error::from_kind(HttpError{ec, "listening on " + where}));
    SessionContext& sessions = *state->sessions;
    sessions.loopback_only = endpoint.address().is_loopback();
    // The resolver call may block, so the names are looked up once here and shared by all
    // sessions. A loopback server needs none, as its Host check uses fixed names.
    if (!sessions.loopback_only)
        sessions.host_names = std::make_shared<const std::vector<std::string>>(own_host_names());
    // Zero means not configured, here and for the event streams. This cap must be set first, as
    // the stream cap is derived from it.
    state->book->max = limits.max_connections ? limits.max_connections : default_max_connections(descriptors);
    // Streams may take half the connections at most, so that pages and callbacks always find
    // room.
    StreamBook& streams = *sessions.streams;
    // A configured stream cap is cut to the connection cap; the default is half of it, 384 of 768,
    // and at least 1.
    streams.max = limits.max_event_streams ? std::min(limits.max_event_streams, state->book->max)
                                           : std::max<std::size_t>(1, state->book->max / 2);
    // A configured zero is raised to 1 here, unlike above, where it selects a default.
    streams.per_address = std::max<std::size_t>(1, limits.max_event_streams_per_address);
    streams.per_session = std::max<std::size_t>(1, limits.max_event_streams_per_session);
    return HttpServer(std::move(state));
}

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
// A moved-from server has no state: it may only be destroyed or assigned to.
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
// Does not stop a started server, as the accept loop holds its own reference to the state.
HttpServer::~HttpServer() = default;

std::size_t HttpServer::connection_count() const { return state_->book->open; }
std::size_t HttpServer::max_connections() const { return state_->book->max; }
std::size_t HttpServer::event_stream_count() const { return state_->sessions->streams->size(); }
std::size_t HttpServer::max_event_streams() const { return state_->sessions->streams->max; }

// After binding to port 0 this tells the port the system chose. On failure it returns a default
// endpoint rather than throwing.
tcp::endpoint HttpServer::local_endpoint() const {
    error_code ec;
    return state_->acceptor.local_endpoint(ec);
}

// Calling it again does nothing. Clients that connect between bind() and this call wait in the
// listen queue.
void HttpServer::start() {
    if (state_->started) return;
    state_->started = true;
    asio::co_spawn(state_->acceptor.get_executor(), do_listen(state_),
                   orvale::report_escaped(lowlevel_log(), "HTTP accept task"));
}

}  // namespace frontdesk
