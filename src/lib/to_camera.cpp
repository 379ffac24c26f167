#include "orvale/callbacks.h"
#include "orvale/log.h"

namespace orvale {

asio::awaitable<void> handle_to_camera(CallbackContext& context, const nlohmann::json& args) {
    static const auto lg = log::logger("orvale");
    (void)context;
    // The camera command is not decoded yet: it is only recorded.
    SPDLOG_LOGGER_DEBUG(lg, "to_camera callback: {}", args.dump());
    co_return;
}

}  // namespace orvale
