#include "orvale_app/version_check.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "orvale/channel.h"
#include "orvale/error.h"
#include "orvale/host_port.h"
#include "orvale/json_read.h"
#include "orvale/log.h"
#include "orvale_app/app_error.h"
#include "orvale_app/app_log.h"
#include "orvale_app/fatal_task_end.h"

namespace orvale {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kResolverThreads = 4;

// The service's address: "name", "name:port", "[v6]" or "[v6]:port". The port is 443 when the
// setting gives none, and may be a service name; an unbracketed host with more than one colon is
// an IPv6 address without a port.
struct ServiceAddress {
    std::string host;  // without brackets
    std::string port = "443";
    std::string header;  // the Host header: the setting as given
};

std::optional<ServiceAddress> service_address(const std::string& setting) {
    ServiceAddress target;
    target.header = setting;
    const std::optional<HostPort> parts = parse_host_port(setting);
    if (setting.starts_with('[')) {
        if (setting.find(']') == setting.size() - 1) {
            target.host = setting.substr(1, setting.size() - 2);
        } else if (parts && parts->bracketed && parts->host.find(']') == std::string::npos) {
            target.host = parts->host;
            target.port = parts->port;
        } else {
            return std::nullopt;
        }
    } else if (parts && parts->host.find(':') == std::string::npos) {
        target.host = parts->host;
        target.port = parts->port;
    } else {
        target.host = setting;
    }
    if (target.host.empty() || target.port.empty()) return std::nullopt;
    return target;
}

struct Shared {
    VersionCheckSettings settings;
    ServiceAddress target;
    std::ostream& out;
    LatestKnownVersion latest;
    ssl::context tls{ssl::context::tls_client};
    asio::thread_pool resolvers{kResolverThreads};

    Shared(VersionCheckSettings s, ServiceAddress t)
        : settings(std::move(s)),
          target(std::move(t)),
          out(settings.out ? *settings.out : std::cout),
          latest(settings.version) {
        // The system's trust store; SSL_CERT_FILE and SSL_CERT_DIR are honoured.
        tls.set_default_verify_paths();
        tls.set_verify_mode(ssl::verify_peer);
    }
    ~Shared() {
        resolvers.stop();
        resolvers.join();
    }

    std::string user_agent() const { return settings.app_name + "/" + latest.get().to_string(); }
};

using Endpoints = std::vector<tcp::endpoint>;

// Looks the name up on a resolver thread; the loop is never blocked and gives up at `deadline`
// (a look-up still running then finishes on its thread and is dropped).
asio::awaitable<AppResult<Endpoints>> resolve(std::shared_ptr<Shared> sh, Clock::time_point deadline) {
    auto [tx, rx] = make_channel<AppResult<Endpoints>>(2);
    asio::post(sh->resolvers, [tx = tx, host = sh->target.host, port = sh->target.port,
                               exec = sh->resolvers.get_executor()]() mutable {
        boost::system::error_code ec;
        tcp::resolver r(exec);
        auto results = r.resolve(host, port, ec);
        if (ec) {
            (void)tx.try_send(fail(Error::from_string("resolving " + host + ": " + ec.message())));
            return;
        }
        Endpoints endpoints;
        for (const auto& e : results) endpoints.push_back(e.endpoint());
        if (endpoints.empty()) {
            (void)tx.try_send(fail(Error::from_string("resolving " + host + ": no address")));
            return;
        }
        (void)tx.try_send(std::move(endpoints));
    });
    auto exec = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(exec, deadline);
    timer->async_wait([tx = tx](boost::system::error_code ec) mutable {
        if (!ec) (void)tx.try_send(fail(Error::from_str("resolving: timed out")));
    });
    tx.reset();
    std::optional<AppResult<Endpoints>> got = co_await rx.async_recv();
    timer->cancel();
    if (!got) co_return fail(Error::from_str("resolving: no answer"));
    co_return std::move(*got);
}

// Names the host the certificate must be for (an address or a DNS name) and, for a name, sends
// it in the TLS server-name extension.
bool expect_host(SSL* tls, const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host.c_str()) == 1;
    return SSL_set_tlsext_host_name(tls, host.c_str()) == 1 && SSL_set1_host(tls, host.c_str()) == 1;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Connects to the first endpoint that answers and makes the TLS handshake. `stage` names the step
// under way, for the text of a failure.
asio::awaitable<void> connect_tls(TlsStream& stream, const Endpoints& where, Clock::time_point deadline,
                                  const char*& stage) {
    auto& socket = beast::get_lowest_layer(stream);
    socket.expires_at(deadline);
    co_await socket.async_connect(where, asio::use_awaitable);
    stage = "TLS handshake";
    socket.expires_at(deadline);
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
}

// Sends the GET of the service's page and reads the response, its body capped at max_body.
asio::awaitable<std::string> exchange(TlsStream& stream, const Shared& sh, const std::string& user_agent,
                                      Clock::time_point deadline, const char*& stage) {
    auto& socket = beast::get_lowest_layer(stream);
    http::request<http::empty_body> request{http::verb::get, "/" + sh.settings.app_name, 11};
    request.set(http::field::host, sh.target.header);
    request.set(http::field::user_agent, user_agent);
    stage = "sending the request";
    socket.expires_at(deadline);
    co_await http::async_write(stream, request, asio::use_awaitable);

    stage = "reading the response";
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(sh.settings.max_body);
    socket.expires_at(deadline);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    socket.close();
    co_return parser.release().body();
}

// One GET of the service's page: the body, or a description of the failed transfer.
asio::awaitable<AppResult<std::string>> fetch(std::shared_ptr<Shared> sh, std::string user_agent) {
    const auto deadline = Clock::now() + sh->settings.request_timeout;
    AppResult<Endpoints> where = co_await resolve(sh, deadline);
    if (!where) co_return fail(std::move(where).error());

    auto exec = co_await asio::this_coro::executor;
    // Making the TLS stream can fail as well (the TLS library cannot make a connection object):
    // that is a failed transfer like the others, not an exception that ends the task.
    const char* stage = "setting up TLS";
    try {
        TlsStream stream(exec, sh->tls);
        if (!expect_host(stream.native_handle(), sh->target.host))
            co_return fail(Error::from_str("could not set the expected host name"));
        stage = "connecting";
        co_await connect_tls(stream, *where, deadline, stage);
        co_return co_await exchange(stream, *sh, user_agent, deadline, stage);
    } catch (const boost::system::system_error& e) {
        co_return fail(
            Error::from_string(std::string(stage) + " to " + sh->target.header + ": " + e.code().message()));
    }
}

asio::awaitable<void> version_check_immediate(std::shared_ptr<Shared> sh, std::string user_agent) {
    AppResult<std::string> body = co_await fetch(sh, std::move(user_agent));
    if (!body) {
        SPDLOG_LOGGER_DEBUG(app_log(), "immediate version check error {}", body.error().to_text());
        co_return;
    }
    check_new_version(*body, sh->latest, sh->settings.app_name, sh->out);
}

asio::awaitable<void> version_check_interval(std::shared_ptr<Shared> sh, Clock::time_point first_tick) {
    auto exec = co_await asio::this_coro::executor;
    asio::steady_timer timer(exec);
    Clock::time_point next = first_tick;
    for (;;) {
        boost::system::error_code ec;
        timer.expires_at(next);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            SPDLOG_LOGGER_DEBUG(app_log(), "interval error timer: {}", ec.message());
            co_return;
        }
        // Ticks keep their schedule; a check that overran the period is followed at once.
        next += sh->settings.period;
        AppResult<std::string> body = co_await fetch(sh, sh->user_agent());
        if (!body) {
            SPDLOG_LOGGER_DEBUG(app_log(), "interval error {}", body.error().to_text());
            co_return;
        }
        check_new_version(*body, sh->latest, sh->settings.app_name, sh->out);
    }
}

}  // namespace

std::optional<VersionResponse> parse_version_response(std::string_view body) {
    // A member named twice is refused rather than read as its last value.
    auto v = read_json_unique(body, {"available", "message"});
    if (!v) return std::nullopt;
    const Json* available = nullptr;
    const Json* message = nullptr;
    if (v->is_object()) {
        auto a = v->find("available");
        auto m = v->find("message");
        if (a == v->end() || m == v->end()) return std::nullopt;
        available = &*a;
        message = &*m;
    } else if (v->is_array() && v->size() == 2) {
        available = &(*v)[0];
        message = &(*v)[1];
    } else {
        return std::nullopt;
    }
    if (!available->is_string() || !message->is_string()) return std::nullopt;
    auto version = SemanticVersion::parse(available->get_ref<const std::string&>());
    if (!version) return std::nullopt;
    return VersionResponse{std::move(*version), message->get<std::string>()};
}

bool check_new_version(std::string_view body, LatestKnownVersion& latest, std::string_view app_name,
                       std::ostream& out) {
    std::optional<VersionResponse> r = parse_version_response(body);
    if (!r) return false;
    std::lock_guard lk(latest.mu_);
    if (!(r->available > latest.version_)) return false;
    out << "New version of " << app_name << " is available: "
        << strip_control_characters(first_characters(r->available.to_string(), kMaxShownVersionCharacters))
        << ". " << strip_control_characters(r->message) << "\n"
        << std::flush;
    latest.version_ = std::move(r->available);
    return true;
}

bool version_check_enabled(const char* disable_value, const char* host_value, std::string* why_off) {
    if (disable_value && std::string_view(disable_value) != "0") {
        if (why_off) *why_off = "DISABLE_VERSION_CHECK is set";
        return false;
    }
    if (!host_value || !*host_value) {
        if (why_off) *why_off = "ORVALE_VERSION_CHECK_HOST is not set, so there is no service to ask";
        return false;
    }
    return true;
}

std::shared_ptr<void> start_version_check(asio::io_context& io, std::string app_name,
                                          SemanticVersion version) {
    std::string why_off;
    const char* host = std::getenv("ORVALE_VERSION_CHECK_HOST");
    if (!version_check_enabled(std::getenv("DISABLE_VERSION_CHECK"), host, &why_off)) {
        SPDLOG_LOGGER_DEBUG(app_log(), "version check off: {}", why_off);
        return nullptr;
    }
    VersionCheckSettings s;
    s.app_name = std::move(app_name);
    s.version = std::move(version);
    s.host = host;
    return start_version_check(io, std::move(s));
}

std::shared_ptr<void> start_version_check(asio::io_context& io, VersionCheckSettings settings) {
    std::optional<ServiceAddress> target = service_address(settings.host);
    if (!target) {
        SPDLOG_LOGGER_DEBUG(app_log(), "version check off: ORVALE_VERSION_CHECK_HOST {} is not a host",
                            debug_quote(settings.host));
        return nullptr;
    }
    std::shared_ptr<Shared> sh;
    try {
        sh = std::make_shared<Shared>(std::move(settings), std::move(*target));
    } catch (const std::exception& e) {
        // The TLS library could not be set up; the rest of the program does not need it.
        SPDLOG_LOGGER_WARN(app_log(), "version check off: could not create the HTTPS client: {}", e.what());
        return nullptr;
    }
    sh->out << "Welcome to " << sh->settings.app_name << " " << sh->settings.version.to_string() << ". "
            << "This program will check for new versions automatically. To disable printing this message and "
               "checking for new versions, set the environment variable DISABLE_VERSION_CHECK=1.\n"
            << std::flush;
    auto first_tick = Clock::now() + sh->settings.period;
    asio::co_spawn(io, version_check_immediate(sh, sh->user_agent()),
                   fatal_on_exception("version_check_immediate"));
    asio::co_spawn(io, version_check_interval(sh, first_tick), fatal_on_exception("version_check_interval"));
    return sh;
}

}  // namespace orvale
