#include "frontdesk/service.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <strings.h>

#include <algorithm>
#include <vector>

#include "lowlevel/files.h"
#include "lowlevel/json_read.h"
#include "lowlevel/request_checks.h"
#include "lowlevel/session.h"
#include "lowlevel/stream.h"
#include "orvale/error.h"
#include "orvale/log.h"

namespace frontdesk {

namespace {

const auto& log() {
    static const auto l = orvale::log::logger("frontdesk::lowlevel");
    return l;
}

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// A lock taken by tasks of the event loop in the order they asked for it; waiting suspends
// the task and never blocks the loop.
class FifoLock {
public:
    // A plain function returning the awaitable, for the reason given in orvale/channel.h.
    orvale::asio::awaitable<void> lock() {
        return orvale::asio::async_initiate<const orvale::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock lk(mu_);
                if (!locked_) {
                    locked_ = true;
                    lk.unlock();
                    orvale::detail::make_wakeup(std::move(handler))();
                } else {
                    waiters_.push_back(orvale::detail::make_wakeup(std::move(handler)));
                }
            },
            orvale::asio::use_awaitable);
    }
    // Hands the lock to the first waiter, or frees it.
    void unlock() {
        orvale::detail::Wakeup next;
        {
            std::lock_guard lk(mu_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next();
    }

private:
    std::mutex mu_;
    bool locked_ = false;
    std::deque<orvale::detail::Wakeup> waiters_;
};

struct Listener {
    std::uint64_t id;
    orvale::Sender<CallbackWithSession> tx;
};

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string debug_key(const std::optional<SessionKey>& key) {
    return key ? "Some(" + key->to_string() + ")" : std::string("None");
}

// The request's printed form for the trace record. The Cookie header holds a valid session
// token, so its value is never written out.
std::string debug_request(const Request& r) {
    std::string out = "Request { method: " + r.method + ", uri: " + r.target + ", headers: {";
    bool first = true;
    for (const auto& h : r.headers) {
        out += first ? "" : ", ";
        first = false;
        bool secret = h.name.size() == 6 && strncasecmp(h.name.c_str(), "cookie", 6) == 0;
        out += orvale::debug_quote(h.name) + ": " + (secret ? std::string("<redacted>") : orvale::debug_quote(h.value));
    }
    return out + "} }";
}

Response plain(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response text_plain(unsigned status) {
    Response r;
    r.status = status;
    r.set_header("Content-Type", kTextPlain);
    return r;
}

// Decodes a callback body: {"name": <string>, "args": <any>} in any member order, other
// members skipped, or ["name", args].
orvale::Result<WireCallbackData, std::string> decode_callback(std::string_view body) {
    auto parsed = detail::parse_json(body, {"name", "args"});
    if (!parsed) return orvale::fail(std::move(parsed.error()));
    auto& v = *parsed;
    WireCallbackData out;
    const nlohmann::json* name = nullptr;
    nlohmann::json* args = nullptr;
    if (v.is_object()) {
        auto n = v.find("name");
        if (n == v.end()) return orvale::fail(std::string("missing field `name`"));
        auto a = v.find("args");
        if (a == v.end()) return orvale::fail(std::string("missing field `args`"));
        name = &*n;
        args = &*a;
    } else if (v.is_array()) {
        if (v.size() != 2)
            return orvale::fail("invalid length " + std::to_string(v.size()) + ", expected struct WireCallbackData with 2 elements");
        name = &v[0];
        args = &v[1];
    } else {
        return orvale::fail("invalid type: " + detail::describe_json_value(v) + ", expected struct WireCallbackData");
    }
    if (!name->is_string())
        return orvale::fail("invalid type: " + detail::describe_json_value(*name) + ", expected a string");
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
    FifoLock delivery;

    std::mutex secret_mu;
    std::string secret;
};

std::pair<FrontdeskService, orvale::Receiver<EventStreamConnection>> FrontdeskService::create(
    FrontdeskConfig config, std::string_view jwt_secret, std::size_t new_connection_capacity,
    std::string events_prefix) {
    // Every event-stream request is queued at once, however many are waiting, so the request
    // never waits for the state broadcast to take the previous ones: the channel has no bound,
    // and the capacity only says how many records are expected to wait at most.
    (void)new_connection_capacity;
    auto [tx, rx] = orvale::make_unbounded_channel<EventStreamConnection>();
    auto shared = std::make_shared<Shared>();
    shared->secret = std::string(jwt_secret);
    return {FrontdeskService(std::move(config), std::move(shared), std::move(tx), std::move(events_prefix)),
            std::move(rx)};
}

FrontdeskService::FrontdeskService(FrontdeskConfig config, std::shared_ptr<Shared> shared,
                                   orvale::Sender<EventStreamConnection> new_connection_tx, std::string events_prefix)
    : config_(std::move(config)),
      shared_(std::move(shared)),
      new_connection_tx_(std::move(new_connection_tx)),
      events_prefix_(std::move(events_prefix)) {}

FrontdeskService::~FrontdeskService() = default;

orvale::Receiver<CallbackWithSession> FrontdeskService::add_callback_listener(std::size_t capacity) {
    // A capacity of 0 would make the channel unbounded; a listener always has a bound.
    auto [tx, rx] = orvale::make_channel<CallbackWithSession>(capacity == 0 ? 1 : capacity);
    std::lock_guard lk(shared_->listeners_mu);
    shared_->listeners.push_back(Listener{shared_->next_listener_id++, std::move(tx)});
    return std::move(rx);
}

namespace {

struct DeliveryGuard {
    FifoLock& lock;
    ~DeliveryGuard() { lock.unlock(); }
};

orvale::asio::awaitable<Response> handle_callback_body(std::string body, SessionKey key,
                                                       std::shared_ptr<FrontdeskService::Shared> shared);

}  // namespace

orvale::asio::awaitable<Response> FrontdeskService::call(Request request) {
    const auto& l = log();
    const std::string path(request.path());
    const bool is_callback = request.method == "POST" && path == "/callback";

    // A target that is not UTF-8 would be passed on as text (the event stream's path) that
    // no JSON writer can take.
    if (orvale::check_utf8(request.target)) co_return plain(400);

    // A Host that names another machine means a page of another site reached us through a name
    // made to resolve to this machine (DNS rebinding): refuse it. On loopback only loopback
    // names are ours; on any other bind, IP-address literals, "localhost" and this machine's
    // own names. An absolute-form target's authority stands for the Host and is checked too.
    {
        auto hosts = request.header_lines("Host");
        if (auto authority = request.target_authority()) hosts.push_back(*authority);
        static const std::vector<std::string> no_names;
        const auto& names = request.host_names ? *request.host_names : no_names;
        bool ok = !hosts.empty();
        for (auto h : hosts)
            ok = ok && (request.loopback_only ? detail::host_is_loopback(h) : detail::host_is_allowed(h, names));
        if (!ok) co_return plain(403);
    }
    // A callback posted by a page of another origin is refused before anything else.
    if (is_callback) {
        auto origin = request.header("Origin");
        auto host = request.header("Host");
        if (origin && !(host && detail::origin_matches_host(*origin, *host))) co_return plain(403);
    }

    std::optional<SessionKey> key;
    if (auto token = detail::find_cookie(request.header_lines("Cookie"), config_.cookie_name)) {
        orvale::Result<SessionKey, std::string> checked = orvale::fail(std::string());
        {
            std::lock_guard lk(shared_->secret_mu);
            checked = detail::check_session_token(*token, shared_->secret, unix_now());
        }
        if (checked) {
            key = *checked;
        } else {
            SPDLOG_LOGGER_WARN(l, "client passed token {}, resulting in error: {}",
                               orvale::debug_quote(detail::redact_token(*token)), orvale::debug_quote(checked.error()));
        }
    }
    SPDLOG_LOGGER_TRACE(l, "got request from key {}: {}", debug_key(key), debug_request(request));

    if (is_callback) {
        if (!key) {
            SPDLOG_LOGGER_ERROR(l, "no client key in callback");
            co_return text_plain(400);
        }
        auto body = co_await request.read_body();
        if (!body) {
            // A body over the limit is refused as too large and malformed chunk framing as a bad
            // request; a connection that failed or stalled while the body came in gets no
            // answer the peer could read, and the server closes it.
            co_return text_plain(body.error() == BodyError::TooLarge ? 413 : 400);
        }
        std::string text = std::move(*body);
        SessionKey session = *key;
        auto shared = shared_;
        co_return co_await handle_callback_body(std::move(text), session, std::move(shared));
    }

    Response response;
    if (!key) {
        key = SessionKey::new_random();
        std::string token;
        {
            std::lock_guard lk(shared_->secret_mu);
            token = detail::make_session_token(*key, shared_->secret);
        }
        // HttpOnly keeps page scripts from reading the token; SameSite=Strict keeps other sites
        // from making the browser send it.
        response.set_header("Set-Cookie", config_.cookie_name + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    }
    auto answer = [&](unsigned status) {
        response.status = status;
        return std::move(response);
    };

    if (request.method != "GET") co_return answer(404);
    std::string routed = path == "/" ? std::string("/index.html") : path;

    if (routed.starts_with(events_prefix_)) {
        auto accept = detail::parse_accept(request.header_lines("Accept"));
        if (!accept || request.header_lines("Accept").empty()) {
            SPDLOG_LOGGER_ERROR(l, "Event request does specify accept header");
            co_return answer(400);
        }
        if (!detail::prefers_event_stream(*accept)) {
            SPDLOG_LOGGER_WARN(l, "HTTP GET for \"{}\" does not list text/event-stream in accepted header", events_prefix_);
        }
        ConnectionKey connection_key;
        {
            std::lock_guard lk(shared_->counter_mu);
            connection_key = shared_->next_connection_key++;
        }
        auto [sender, body] = detail::StreamBody::create(config_.channel_capacity);
        auto tx = new_connection_tx_;
        auto sent = tx.try_send(EventStreamConnection{std::move(sender), *key, connection_key, routed});
        if (!sent) {
            SPDLOG_LOGGER_ERROR(l, "failed to send new connection info: {}",
                                "SendError { connection_key: " + std::to_string(connection_key) + " }");
        }
        response.set_header("Content-Type", "text/event-stream");
        response.stream = std::move(body);
        co_return answer(200);
    }

    auto rel = detail::relative_file_path(routed);
    if (!rel || !config_.embedded_files) co_return answer(404);
    std::string file_key = std::string(config_.serve_path_prefix) + *rel;
    const EmbeddedFile* file = config_.embedded_files->get(file_key);
    if (!file) co_return answer(404);
    std::optional<std::string> bytes;
    if (file->compression == Compression::Gzip) {
        bytes = detail::gunzip(file->bytes);
    } else {
        bytes.emplace(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
    }
    if (!bytes) co_return answer(404);
    response.set_header("Content-Length", std::to_string(bytes->size()));
    response.body = std::move(*bytes);
    co_return answer(200);
}

namespace {

orvale::asio::awaitable<Response> handle_callback_body(std::string body, SessionKey key,
                                                       std::shared_ptr<FrontdeskService::Shared> shared) {
    const auto& l = log();
    auto decoded = decode_callback(body);
    if (!decoded) {
        SPDLOG_LOGGER_ERROR(l, "Failed parsing JSON to WireCallbackData: {}", decoded.error());
        co_return text_plain(400);
    }
    // Deliveries go one at a time, in the order the bodies were decoded, so every listener sees
    // the callbacks in the same order.
    co_await shared->delivery.lock();
    DeliveryGuard guard{shared->delivery};
    std::vector<Listener> listeners;
    {
        std::lock_guard lk(shared->listeners_mu);
        listeners = shared->listeners;
    }
    std::vector<std::uint64_t> gone;
    for (auto& listener : listeners) {
        // A named value, not a temporary inside the co_await: GCC 12 destroys such temporaries
        // twice.
        CallbackWithSession item{*decoded, key};
        auto sent = co_await listener.tx.async_send(std::move(item));
        if (!sent) {
            SPDLOG_LOGGER_WARN(l, "when sending callback {}, error: {}", decoded->name, "channel closed");
            gone.push_back(listener.id);
        }
    }
    if (!gone.empty()) {
        std::lock_guard lk(shared->listeners_mu);
        std::erase_if(shared->listeners, [&](const Listener& x) {
            return std::find(gone.begin(), gone.end(), x.id) != gone.end();
        });
    }
    co_return text_plain(200);
}

}  // namespace

}  // namespace frontdesk
