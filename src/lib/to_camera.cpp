#include "orvale_app/callbacks.h"
#include "orvale_app/cam_arg_handling.h"

namespace orvale {

asio::awaitable<void> handle_to_camera(CallbackContext& context, const nlohmann::json& args) {
    AppResult<void> r = co_await forward_to_camera(args, context.cam_args_tx);
    // The camera-command task is gone only when the program is ending with an error.
    if (!r) report_fatal_after_peer_and_exit(r.error());
}

}  // namespace orvale
