// Carrying out camera commands: the camera's setters, the shared state, and the messages to the
// frame-processing thread. Runs on the event-loop thread, the only one that uses the camera.
#pragma once

#include <functional>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "grabline/camera.h"
#include "image_tracker/cam_arg.h"
#include "orvale/asio.h"
#include "orvale/channel.h"
#include "orvale_app/app_error.h"
#include "orvale_app/msg.h"

namespace orvale {

using image_tracker::CamArg;

// What every command needs. The camera is borrowed; it outlives the task.
struct CamArgContext {
    grabline::Camera* camera = nullptr;
    SharedStore store;
    MsgSender msg_tx;
};

// Carries out one command: logs "handling camera command <command>", calls the camera's setter
// where the command concerns the camera (a failed setter is logged and changes nothing), edits
// the shared state (broadcast when something changed) and, after unlocking, sends the message
// the frame thread needs. Only a message that cannot be sent (the frame thread is gone) is an
// error, and it is fatal to the program.
AppResult<void> handle_cam_arg(CamArgContext& ctx, CamArg command);

// At most this many camera commands wait for the task.
inline constexpr std::size_t kCamArgChannelCapacity = 100;

// The camera-command task: one command at a time until every sender is gone. A fatal error
// is reported and ends the process.
asio::awaitable<void> cam_arg_loop(Receiver<CamArg> cam_args, std::shared_ptr<grabline::Camera> camera,
                                   SharedStore store, MsgSender msg_tx);

// The "to_camera" callback: reads the command from `args` (a refusal is dropped, and logged as
// "could not cast json value to CamArg: ..." when `log_refusal` says so), logs
// "in cb: <command>" and puts it on the channel, waiting for room without blocking the loop. A
// closed channel is the error.
asio::awaitable<AppResult<void>> forward_to_camera(nlohmann::json args, Sender<CamArg>& cam_args_tx,
                                                   std::function<bool()> log_refusal = {});

// The FMF file name for a recording that starts at `local`: `format_str` as a strftime
// template. None when the template is empty, has a conversion the formatter does not know, a
// lone "%" at the end, or expands to nothing or to more than 4096 bytes.
std::optional<std::string> recording_file_name(const std::string& format_str, const std::tm& local);

}  // namespace orvale
