// The HTTP service of the browser page: embedded frontend files, session cookies, the event
// stream and the callback endpoint. One copy of the service serves each HTTP connection; all
// copies share the connection-key counter, the callback listeners and the signing secret.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "frontdesk/embedded.h"
#include "frontdesk/http.h"
#include "frontdesk/types.h"
#include "orvale/asio.h"
#include "orvale/channel.h"

namespace frontdesk {

struct FrontdeskConfig {
    // Key prefix of the embedded files: a relative directory path ending in "/".
    std::string_view serve_path_prefix;
    // The embedded files; must outlive the service (it is static data in the program).
    const EmbeddedFileMap* embedded_files = nullptr;
    // Capacity of the channel behind each event-stream response.
    std::size_t channel_capacity = 10;
    // Name of the session cookie.
    std::string cookie_name = "client";
    // Checks each decoded callback before any listener sees it: a text refuses the callback
    // (400, logged with the text). None: every callback is delivered.
    std::function<std::optional<std::string>(const WireCallbackData&)> refuse_callback;
};

class FrontdeskService {
public:
    // The service and the receiving end of the new-connection channel (one record per
    // accepted event-stream request), for start_state_broadcast.
    static std::pair<FrontdeskService, orvale::Receiver<EventStreamConnection>> create(
        FrontdeskConfig config, std::string_view jwt_secret, std::size_t new_connection_capacity,
        std::string events_prefix);

    FrontdeskService(const FrontdeskService&) = default;
    FrontdeskService(FrontdeskService&&) noexcept = default;
    FrontdeskService& operator=(const FrontdeskService&) = default;
    FrontdeskService& operator=(FrontdeskService&&) noexcept = default;
    ~FrontdeskService();

    // A new listener channel with `capacity` buffered callbacks; it receives every callback
    // accepted after this call.
    orvale::Receiver<CallbackWithSession> add_callback_listener(std::size_t capacity);

    // Answers one request; never fails (every outcome is a response). Runs on the event loop.
    orvale::asio::awaitable<Response> call(Request request);

    const FrontdeskConfig& config() const { return config_; }
    const std::string& events_prefix() const { return events_prefix_; }

    struct Shared;

private:
    FrontdeskService(FrontdeskConfig config, std::shared_ptr<Shared> shared,
                     orvale::Sender<EventStreamConnection> new_connection_tx, std::string events_prefix);

    FrontdeskConfig config_;
    std::shared_ptr<Shared> shared_;  // counter, listeners and secret
    orvale::Sender<EventStreamConnection> new_connection_tx_;
    std::string events_prefix_;
};

}  // namespace frontdesk
