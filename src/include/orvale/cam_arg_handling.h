// The camera-command task: camera commands from the browser and from the tracker's ROS side,
// carried out one at a time on the event loop, the only thread that uses the camera.
#pragma once

#include <memory>

#include "grabline/camera.h"
#include "image_tracker/cam_arg.h"
#include "orvale/asio.h"
#include "orvale/channel.h"
#include "orvale/msg.h"

namespace orvale {

// At most this many camera commands wait for the task.
inline constexpr std::size_t kCamArgChannelCapacity = 100;

// Takes commands until every sender is gone.
asio::awaitable<void> cam_arg_loop(Receiver<image_tracker::CamArg> cam_args, std::shared_ptr<grabline::Camera> camera,
                                   SharedStore store, MsgSender msg_tx);

// Carries out one command.
asio::awaitable<void> handle_cam_arg(const image_tracker::CamArg& cam_arg, grabline::Camera& camera,
                                     const SharedStore& store, MsgSender& msg_tx);

}  // namespace orvale
