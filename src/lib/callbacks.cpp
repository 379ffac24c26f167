#include "orvale_app/callbacks.h"

#include "orvale/log.h"
#include "orvale_app/app_error.h"

namespace orvale {

namespace {
const std::shared_ptr<spdlog::logger>& app_log() {
    static const auto logger = log::logger("orvale");
    return logger;
}
}  // namespace

asio::awaitable<void> callback_loop(Receiver<frontdesk::CallbackWithSession> callbacks,
                                    CallbackContext context) {
    return callback_loop_with(std::move(callbacks), std::move(context), handle_callback);
}

asio::awaitable<void> callback_loop_with(Receiver<frontdesk::CallbackWithSession> callbacks,
                                         CallbackContext context, CallbackHandler handler) {
    for (;;) {
        std::optional<frontdesk::CallbackWithSession> cb = co_await callbacks.async_recv();
        if (!cb) co_return;
        // One faulty callback must not end this task: the live view depends on it for every
        // acknowledgement.
        try {
            co_await handler(context, *cb);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(app_log(), "error handling callback {}: {}", debug_quote(cb->callback.name),
                                e.what());
        }
    }
}

bool forward_acknowledgement(http_video_streaming::AcknowledgementSender& firehose_callback_tx,
                             const nlohmann::json& args) {
    auto inner = decode_firehose_callback_inner(args);
    if (!inner) {
        // The arguments were parsed before, so the reader knows no place in a text.
        SPDLOG_LOGGER_ERROR(app_log(), "could not cast json value to FirehoseCallbackInner: {}",
                            inner.error().to_debug_text());
        return true;
    }
    // Never waits: an acknowledgement takes the place of the one its connection still has waiting.
    return static_cast<bool>(
        firehose_callback_tx.try_send(FirehoseCallback{grabline::DateTime::now_utc(), std::move(*inner)}));
}

asio::awaitable<void> handle_callback(CallbackContext& context,
                                      const frontdesk::CallbackWithSession& callback) {
    const std::string& name = callback.callback.name;
    const nlohmann::json& args = callback.callback.args;
    if (name == "to_camera") {
        co_await handle_to_camera(context, args);
    } else if (name == "reset_background") {
        if (!context.msg_tx.send(msg::ClearBackground{}))
            report_fatal_after_peer_and_exit(Error::from_str("fail send reset_background"));
    } else if (name == "firehose_callback") {
        if (!forward_acknowledgement(context.firehose_callback_tx, args))
            report_fatal_after_peer_and_exit(
                Error::from_str("firehose_callback_tx send error: the video-streaming thread is gone"));
    } else {
        SPDLOG_LOGGER_ERROR(app_log(), "callback with unknown name: {}", debug_quote(name));
    }
}

}  // namespace orvale
