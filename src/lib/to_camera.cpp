#include "orvale_app/callbacks.h"
#include "orvale_app/cam_arg_handling.h"

namespace orvale {

asio::awaitable<void> handle_to_camera(CallbackContext& context, const nlohmann::json& args,
                                       std::string_view peer) {
    // Copied before the first wait: the caller's text need not outlive it.
    auto log_refusal = [refusals = context.refusals, from = std::string(peer)] {
        return refusals->admit(from);
    };
    AppResult<void> r = co_await forward_to_camera(args, context.cam_args_tx, log_refusal);
    // The camera-command task is gone only when the program is ending with an error.
    if (!r) report_fatal_after_peer_and_exit(r.error());
}

}  // namespace orvale
