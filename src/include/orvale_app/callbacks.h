// The callback task: every callback a page posts is handled here, one at a time, on the event
// loop.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "frontdesk/types.h"
#include "http_video_streaming/acknowledgement.h"
#include "image_tracker/cam_arg.h"
#include "orvale/asio.h"
#include "orvale/channel.h"
#include "orvale/peer_log.h"
#include "orvale_app/app_log.h"
#include "orvale_app/msg.h"

namespace orvale {

struct CallbackContext {
    Sender<image_tracker::CamArg> cam_args_tx;                         // into the camera-command task
    http_video_streaming::AcknowledgementSender firehose_callback_tx;  // into the video-streaming thread
    MsgSender msg_tx;                                                  // into the frame-processing thread
    // The records of refused callbacks, counted per peer address.
    std::shared_ptr<RefusalLog> refusals = std::make_shared<RefusalLog>(app_log());
};

// Takes callbacks until the channel closes. An exception thrown while one callback is handled
// is logged and ends the handling of that callback only.
asio::awaitable<void> callback_loop(Receiver<frontdesk::CallbackWithSession> callbacks,
                                    CallbackContext context);

// The same loop with another handler in place of handle_callback (tests).
using CallbackHandler =
    std::function<asio::awaitable<void>(CallbackContext&, const frontdesk::CallbackWithSession&)>;
asio::awaitable<void> callback_loop_with(Receiver<frontdesk::CallbackWithSession> callbacks,
                                         CallbackContext context, CallbackHandler handler);

// The name of every callback that handle_callback acts on.
std::vector<std::string_view> callback_names();

// Acts on one callback by its name (one of callback_names()); other names are logged as
// errors. A hand-off to a thread or task that is gone ends the process.
asio::awaitable<void> handle_callback(CallbackContext& context,
                                      const frontdesk::CallbackWithSession& callback);

// "to_camera": the camera command in `args` goes to the camera-command task; `peer` is the
// address of the page that posted it.
asio::awaitable<void> handle_to_camera(CallbackContext& context, const nlohmann::json& args,
                                       std::string_view peer = {});

}  // namespace orvale
