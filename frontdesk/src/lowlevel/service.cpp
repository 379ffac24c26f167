#include "frontdesk/service.h"

#include <strings.h>
#include <chrono>
#include <mutex>

#include <algorithm>
#include <vector>

#include "frontdesk/error.h"
#include "lowlevel/files.h"
#include "lowlevel/json_read.h"
#include "lowlevel/lowlevel_log.h"
#include "lowlevel/request_checks.h"
#include "lowlevel/session.h"
#include "lowlevel/stream.h"
#include "orvale/async_mutex.h"
#include "orvale/log.h"
#include "orvale/peer_log.h"

namespace frontdesk {

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

struct Listener {
    std::uint64_t id;
    orvale::Sender<CallbackWithSession> tx;
};

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string debug_key(const std::optional<SessionKey>& key) {
    return key ? "Some(" + key->to_string() + ")" : std::string("None");
}

// The request's printed form for the trace record, each value from the peer cut. The Cookie
// header holds a valid session token, so its value is never written out.
std::string debug_request(const Request& r) {
    std::string out = "Request { method: " + orvale::peer_text(r.method) +
                      ", uri: " + orvale::peer_text(r.target) + ", headers: {";
    bool first = true;
    for (const auto& h : r.headers) {
        out += first ? "" : ", ";
        first = false;
        bool secret = h.name.size() == 6 && strncasecmp(h.name.c_str(), "cookie", 6) == 0;
        out += orvale::quote_peer_text(h.name) + ": " +
               (secret ? std::string("<redacted>") : orvale::quote_peer_text(h.value));
    }
    return out + "} }";
}

// ---- Outcomes -------------------------------------------------------------------------------
// Answers before a session is known carry no headers at all; the answers of the routes that only
// this site's pages may use (the callback) say their (empty) body is plain text; the other
// routes' answers keep the session cookie that `start_session` may have set.

Response status_only(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response bad_request() { return status_only(400); }
Response forbidden() { return status_only(403); }

Response plain_text(unsigned status) {
    Response r = status_only(status);
    r.set_header("Content-Type", kTextPlain);
    return r;
}

Response with_status(Response r, unsigned status) {
    r.status = status;
    return r;
}

Response not_found(Response r) { return with_status(std::move(r), 404); }

// Decodes a callback body: {"name": <string>, "args": <any>} in any member order, other
// members skipped, or ["name", args].
orvale::Result<WireCallbackData, Error> decode_callback(std::string_view body) {
    auto refuse = [](std::string why) { return orvale::fail(Error::from_string(std::move(why))); };
    nlohmann::json v = ORVALE_TRY(detail::parse_json(body, {"name", "args"}));
    WireCallbackData out;
    const nlohmann::json* name = nullptr;
    nlohmann::json* args = nullptr;
    if (v.is_object()) {
        auto n = v.find("name");
        if (n == v.end()) return refuse("missing field `name`");
        auto a = v.find("args");
        if (a == v.end()) return refuse("missing field `args`");
        name = &*n;
        args = &*a;
    } else if (v.is_array()) {
        if (v.size() != 2)
            return refuse("invalid length " + std::to_string(v.size()) +
                          ", expected struct WireCallbackData with 2 elements");
        name = &v[0];
        args = &v[1];
    } else {
        return refuse("invalid type: " + detail::describe_json_value(v) +
                      ", expected struct WireCallbackData");
    }
    if (!name->is_string())
        return refuse("invalid type: " + detail::describe_json_value(*name) + ", expected a string");
    out.name = name->get<std::string>();
    out.args = std::move(*args);
    return out;
}

}  // namespace

struct FrontdeskService::Shared {
    std::mutex counter_mu;
    ConnectionKey next_connection_key = 0;

    std::mutex listeners_mu;
    std::vector<Listener> listeners;
    std::uint64_t next_listener_id = 0;
    orvale::AsyncMutex delivery;

    std::mutex secret_mu;
    std::string secret;

    // The records of refused requests, counted per peer address.
    orvale::RefusalLog refusals{detail::lowlevel_log()};
};

std::pair<FrontdeskService, orvale::Receiver<EventStreamConnection>> FrontdeskService::create(
    FrontdeskConfig config, std::string_view jwt_secret, std::size_t new_connection_capacity,
    std::string events_prefix) {
    // The capacity says how many records are expected to wait; each record is posted, so one
    // that finds the buffer full queues behind it and the request never waits for the state
    // broadcast to take the previous ones.
    auto [tx, rx] = orvale::make_channel<EventStreamConnection>(new_connection_capacity);
    auto shared = std::make_shared<Shared>();
    shared->secret = std::string(jwt_secret);
    return {FrontdeskService(std::move(config), std::move(shared), std::move(tx), std::move(events_prefix)),
            std::move(rx)};
}

FrontdeskService::FrontdeskService(FrontdeskConfig config, std::shared_ptr<Shared> shared,
                                   orvale::Sender<EventStreamConnection> new_connection_tx,
                                   std::string events_prefix)
    : config_(std::move(config)),
      shared_(std::move(shared)),
      new_connection_tx_(std::move(new_connection_tx)),
      events_prefix_(std::move(events_prefix)) {}

FrontdeskService::~FrontdeskService() = default;

orvale::Receiver<CallbackWithSession> FrontdeskService::add_callback_listener(std::size_t capacity) {
    auto [tx, rx] = orvale::make_channel<CallbackWithSession>(capacity);  // a capacity of 0 is taken as 1
    std::lock_guard lk(shared_->listeners_mu);
    shared_->listeners.push_back(Listener{shared_->next_listener_id++, std::move(tx)});
    return std::move(rx);
}

namespace {

using Shared = FrontdeskService::Shared;

// ---- Checks before routing ------------------------------------------------------------------

// The refusal of a request that no route may see, or none. A target that is not UTF-8 would be
// passed on as text (the event stream's path) that no JSON writer can take. A Host that names
// another machine means a page of another site reached us through a name made to resolve to
// this machine (DNS rebinding): on loopback only loopback names are ours; on any other bind,
// IP-address literals, "localhost" and this machine's own names. An absolute-form target's
// authority stands for the Host and is checked too. A request for a route that only pages of
// this site may use (the callback) is refused as well when a page of another origin sent it.
std::optional<Response> refusal(const Request& request, bool own_page_only) {
    if (orvale::check_utf8(request.target)) return bad_request();

    auto hosts = request.header_lines("Host");
    if (auto authority = request.target_authority()) hosts.push_back(*authority);
    static const std::vector<std::string> no_names;
    const auto& names = request.host_names ? *request.host_names : no_names;
    bool ok = !hosts.empty();
    for (auto h : hosts)
        ok = ok && (request.loopback_only ? detail::host_is_loopback(h) : detail::host_is_allowed(h, names));
    if (!ok) return forbidden();

    if (own_page_only) {
        auto origin = request.header("Origin");
        auto host = request.header("Host");
        if (origin && !(host && detail::origin_matches_host(*origin, *host))) return forbidden();
    }
    return std::nullopt;
}

// The session key of a valid token in the session cookie, or none; a token that fails its
// check is logged and counts as absent.
std::optional<SessionKey> session_of(const Request& request, std::string_view cookie_name, Shared& shared) {
    auto token = detail::find_cookie(request.header_lines("Cookie"), cookie_name);
    if (!token) return std::nullopt;
    auto checked = [&] {
        std::lock_guard lk(shared.secret_mu);
        return detail::check_session_token(*token, shared.secret, unix_now());
    }();
    if (checked) return *checked;
    if (shared.refusals.admit(request.peer))
        SPDLOG_LOGGER_WARN(detail::lowlevel_log(), "client passed token {}, resulting in error: {}",
                           orvale::quote_peer_text(detail::redact_token(*token)),
                           orvale::debug_quote(checked.error().to_text()));
    return std::nullopt;
}

// ---- The routes -----------------------------------------------------------------------------

// What the routes may use of the service.
struct RouteContext {
    const FrontdeskConfig& config;
    const std::shared_ptr<Shared>& shared;
    const orvale::Sender<EventStreamConnection>& new_connection_tx;
    const std::string& events_prefix;
};

// Hands one decoded callback to every listener and forgets the listeners that have gone.
// Deliveries go one at a time, in the order the bodies were decoded, so every listener sees
// the callbacks in the same order.
orvale::asio::awaitable<void> deliver(WireCallbackData callback, SessionKey key, std::string peer,
                                      std::shared_ptr<Shared> shared) {
    co_await shared->delivery.lock();
    orvale::AsyncLockGuard held(shared->delivery);
    std::vector<Listener> listeners;
    {
        std::lock_guard lk(shared->listeners_mu);
        listeners = shared->listeners;
    }
    std::vector<std::uint64_t> gone;
    for (auto& listener : listeners) {
        // A named value, not a temporary inside the co_await: GCC 12 destroys such temporaries
        // twice.
        CallbackWithSession item{callback, key, peer};
        auto sent = co_await listener.tx.async_send(std::move(item));
        if (!sent) {
            SPDLOG_LOGGER_WARN(detail::lowlevel_log(), "when sending callback {}, error: {}",
                               orvale::peer_text(callback.name), "channel closed");
            gone.push_back(listener.id);
        }
    }
    if (!gone.empty()) {
        std::lock_guard lk(shared->listeners_mu);
        std::erase_if(shared->listeners, [&](const Listener& x) {
            return std::find(gone.begin(), gone.end(), x.id) != gone.end();
        });
    }
}

// POST /callback: the body is read, decoded and delivered.
bool is_callback(const RouteContext&, std::string_view routed) { return routed == "/callback"; }

orvale::asio::awaitable<Response> receive_callback(const RouteContext& ctx, const Request& request,
                                                   const std::string&, const SessionKey& key, Response) {
    auto body = co_await request.read_body();
    if (!body) {
        // A body over the limit is refused as too large, one the server has no memory left for
        // as unavailable, and malformed chunk framing as a bad request; a connection that
        // failed or stalled while the body came in gets no answer the peer could read, and the
        // server closes it.
        switch (body.error()) {
            case BodyError::TooLarge:
                co_return plain_text(413);
            case BodyError::Busy:
                co_return plain_text(503);
            default:
                co_return plain_text(400);
        }
    }
    auto decoded = decode_callback(*body);
    if (!decoded) {
        if (ctx.shared->refusals.admit(request.peer))
            SPDLOG_LOGGER_ERROR(detail::lowlevel_log(), "Failed parsing JSON to WireCallbackData: {}",
                                decoded.error().to_text());
        co_return plain_text(400);
    }
    if (const auto& refuse = ctx.config.refuse_callback) {
        if (auto why = refuse(*decoded)) {
            if (ctx.shared->refusals.admit(request.peer))
                SPDLOG_LOGGER_ERROR(detail::lowlevel_log(), "refused callback {}: {}",
                                    orvale::quote_peer_text(decoded->name), *why);
            co_return plain_text(400);
        }
    }
    co_await deliver(std::move(*decoded), key, request.peer, ctx.shared);
    co_return plain_text(200);
}

// The event stream: the path at or below the events prefix, handed on to the state broadcast.
bool is_event_stream(const RouteContext& ctx, std::string_view routed) {
    return routed.starts_with(ctx.events_prefix);
}

orvale::asio::awaitable<Response> open_event_stream(const RouteContext& ctx, const Request& request,
                                                    const std::string& routed, const SessionKey& key,
                                                    Response response) {
    auto accept = detail::parse_accept(request.header_lines("Accept"));
    if (!accept || request.header_lines("Accept").empty()) {
        if (ctx.shared->refusals.admit(request.peer))
            SPDLOG_LOGGER_ERROR(detail::lowlevel_log(), "Event request does specify accept header");
        co_return with_status(std::move(response), 400);
    }
    if (!detail::prefers_event_stream(*accept) && ctx.shared->refusals.admit(request.peer)) {
        SPDLOG_LOGGER_WARN(detail::lowlevel_log(),
                           "HTTP GET for \"{}\" does not list text/event-stream in accepted header",
                           ctx.events_prefix);
    }
    ConnectionKey connection_key;
    {
        std::lock_guard lk(ctx.shared->counter_mu);
        connection_key = ctx.shared->next_connection_key++;
    }
    auto [sender, body] = detail::StreamBody::create(ctx.config.channel_capacity);
    body->session = key;
    auto tx = ctx.new_connection_tx;
    if (!tx.post(EventStreamConnection{std::move(sender), key, connection_key, routed})) {
        SPDLOG_LOGGER_ERROR(detail::lowlevel_log(), "failed to send new connection info: {}",
                            "SendError { connection_key: " + std::to_string(connection_key) + " }");
    }
    response.set_header("Content-Type", "text/event-stream");
    response.stream = std::move(body);
    co_return with_status(std::move(response), 200);
}

// Any other path: one of the embedded files, unpacked when stored compressed.
bool is_any_path(const RouteContext&, std::string_view) { return true; }

orvale::asio::awaitable<Response> serve_embedded_file(const RouteContext& ctx, const Request&,
                                                      const std::string& routed, const SessionKey&,
                                                      Response response) {
    auto rel = detail::relative_file_path(routed);
    if (!rel || !ctx.config.embedded_files) co_return not_found(std::move(response));
    const EmbeddedFile* file =
        ctx.config.embedded_files->get(std::string(ctx.config.serve_path_prefix) + *rel);
    if (!file) co_return not_found(std::move(response));
    std::optional<std::string> bytes;
    if (file->compression == Compression::Gzip) {
        bytes = detail::gunzip(file->bytes);
    } else {
        bytes.emplace(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
    }
    if (!bytes) co_return not_found(std::move(response));
    response.set_header("Content-Length", std::to_string(bytes->size()));
    response.body = std::move(*bytes);
    co_return with_status(std::move(response), 200);
}

// Who may use a route.
enum class Caller {
    // Any browser: a request without a session is given one, and its answer sets the session
    // cookie whatever the outcome.
    AnyPage,
    // A page of this site with a session: a request sent from another origin is refused (403),
    // one without a session is refused as a bad request (400, plain text, logged as "no client
    // key in" the route's name). Its answers say their (empty) body is plain text.
    OwnPage,
};

struct Route {
    std::string_view method;
    const char* name;  // as the log names the route
    bool (*matches)(const RouteContext&, std::string_view routed);
    Caller caller;
    // The answer; `routed` is the request's path, "/" taken as "/index.html", and the answer
    // starts from `response` (the new session's cookie, when one was given).
    orvale::asio::awaitable<Response> (*answer)(const RouteContext&, const Request&,
                                                const std::string& routed, const SessionKey&,
                                                Response response);
};

// Every route, GET and POST, tried in order: the first whose method and path match answers. A
// request that none takes is answered 404, as an AnyPage route would answer. A new route is one
// match function, one answer function and one row here.
constexpr Route kRoutes[] = {
    {"POST", "callback", is_callback, Caller::OwnPage, receive_callback},
    {"GET", "event stream", is_event_stream, Caller::AnyPage, open_event_stream},
    {"GET", "file", is_any_path, Caller::AnyPage, serve_embedded_file},
};

const Route* find_route(const RouteContext& ctx, std::string_view method, std::string_view routed) {
    for (const auto& route : kRoutes) {
        if (route.method == method && route.matches(ctx, routed)) return &route;
    }
    return nullptr;
}

// Gives a request without a session a new one; `response` sets its cookie. HttpOnly keeps page
// scripts from reading the token; SameSite=Strict keeps other sites from making the browser
// send it.
SessionKey start_session(const RouteContext& ctx, Response& response) {
    SessionKey key = SessionKey::new_random();
    std::string token;
    {
        std::lock_guard lk(ctx.shared->secret_mu);
        token = detail::make_session_token(key, ctx.shared->secret);
    }
    response.set_header("Set-Cookie",
                        ctx.config.cookie_name + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    return key;
}

}  // namespace

orvale::asio::awaitable<Response> FrontdeskService::call(Request request) {
    const std::string_view path = request.path();
    const std::string routed = path == "/" ? std::string("/index.html") : std::string(path);
    const RouteContext ctx{config_, shared_, new_connection_tx_, events_prefix_};
    const Route* route = find_route(ctx, request.method, routed);
    const bool own_page = route && route->caller == Caller::OwnPage;

    if (auto refused = refusal(request, own_page)) co_return std::move(*refused);
    std::optional<SessionKey> key = session_of(request, config_.cookie_name, *shared_);
    SPDLOG_LOGGER_TRACE(detail::lowlevel_log(), "got request from key {}: {}", debug_key(key),
                        debug_request(request));

    Response response;
    if (!key && own_page) {
        if (shared_->refusals.admit(request.peer))
            SPDLOG_LOGGER_ERROR(detail::lowlevel_log(), "no client key in {}", route->name);
        co_return plain_text(400);
    }
    if (!key) key = start_session(ctx, response);
    if (!route) co_return not_found(std::move(response));
    co_return co_await route->answer(ctx, request, routed, *key, std::move(response));
}

}  // namespace frontdesk
