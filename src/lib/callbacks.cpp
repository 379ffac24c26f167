#include "orvale_app/callbacks.h"

#include <vector>

#include "orvale/log.h"
#include "orvale_app/app_error.h"
#include "orvale_app/app_log.h"

namespace orvale {

namespace {

// The acknowledgement callback: a malformed acknowledgement is logged and dropped; one the
// video-streaming thread can no longer take ends the process.
asio::awaitable<void> forward_acknowledgement(CallbackContext& context, const nlohmann::json& args,
                                              std::string_view peer) {
    // Never waits: an acknowledgement takes the place of the one its connection still has waiting.
    auto handed_on = context.firehose_callback_tx.acknowledge(args, peer);
    if (!handed_on) {
        if (!context.refusals->admit(peer)) co_return;
        // The arguments were parsed before, so the reader knows no place in a text.
        SPDLOG_LOGGER_ERROR(app_log(), "could not cast json value to FirehoseCallbackInner: {}",
                            handed_on.error().to_debug_text());
    } else if (!*handed_on) {
        report_fatal_after_peer_and_exit(
            Error::from_str("firehose_callback_tx send error: the video-streaming thread is gone"));
    }
}

// "reset_background": the frame-processing thread clears its background model; its arguments
// are ignored.
asio::awaitable<void> clear_background(CallbackContext& context, const nlohmann::json&, std::string_view) {
    if (!context.msg_tx.post(msg::ClearBackground{}))
        report_fatal_after_peer_and_exit(Error::from_str("fail send reset_background"));
    co_return;
}

// What a callback's handler is given: the task's context, the callback's arguments and the
// address of the page that posted it.
using CallbackAction = asio::awaitable<void> (*)(CallbackContext&, const nlohmann::json& args,
                                                 std::string_view peer);

struct CallbackRow {
    std::string_view name;
    CallbackAction act;
};

// Every callback a page may post, by name; a new callback is a row here.
constexpr CallbackRow kCallbacks[] = {
    {"to_camera", handle_to_camera},
    {"reset_background", clear_background},
    {http_video_streaming::kAcknowledgementCallback, forward_acknowledgement},
};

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
            SPDLOG_LOGGER_ERROR(app_log(), "error handling callback {}: {}",
                                quote_peer_text(cb->callback.name), e.what());
        }
    }
}

std::vector<std::string_view> callback_names() {
    std::vector<std::string_view> names;
    for (const CallbackRow& row : kCallbacks) names.push_back(row.name);
    return names;
}

asio::awaitable<void> handle_callback(CallbackContext& context,
                                      const frontdesk::CallbackWithSession& callback) {
    const std::string& name = callback.callback.name;
    for (const CallbackRow& row : kCallbacks) {
        if (row.name == name) {
            co_await row.act(context, callback.callback.args, callback.peer);
            co_return;
        }
    }
    if (context.refusals->admit(callback.peer))
        SPDLOG_LOGGER_ERROR(app_log(), "callback with unknown name: {}", quote_peer_text(name));
}

}  // namespace orvale
