#include "orvale/cam_arg_handling.h"

#include "orvale/log.h"

namespace orvale {

asio::awaitable<void> cam_arg_loop(Receiver<image_tracker::CamArg> cam_args, std::shared_ptr<grabline::Camera> camera,
                                   SharedStore store, MsgSender msg_tx) {
    for (;;) {
        std::optional<image_tracker::CamArg> cam_arg = co_await cam_args.async_recv();
        if (!cam_arg) co_return;
        co_await handle_cam_arg(*cam_arg, *camera, store, msg_tx);
    }
}

asio::awaitable<void> handle_cam_arg(const image_tracker::CamArg& cam_arg, grabline::Camera& camera,
                                     const SharedStore& store, MsgSender& msg_tx) {
    static const auto lg = log::logger("orvale");
    (void)camera;
    (void)store;
    (void)msg_tx;
    // Commands are only recorded for now.
    SPDLOG_LOGGER_DEBUG(lg, "camera command number {}", cam_arg.index());
    co_return;
}

}  // namespace orvale
