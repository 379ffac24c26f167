// The camera frame-stream task: every frame the camera delivers goes to the frame-processing
// thread as a NewFrame message, without ever waiting on the event loop.
#pragma once

#include <memory>

#include "grabline/camera.h"
#include "orvale/asio.h"
#include "orvale/waker.h"
#include "orvale_app/msg.h"

namespace orvale {

// Awaits the next item of a frame stream: a frame, the end of the stream or an error. The
// stream's wake-ups go to `signal`; use one signal per stream throughout.
asio::awaitable<grabline::Poll> next_stream_item(grabline::FrameStream& stream, WakeSignal& signal);

// Forwards frames until the stream ends. A SingleFrameError is skipped with a warn record; any
// other stream error, or a frame thread that is gone, ends the process ("grablineerr: ...",
// status 1). A frame that finds kMsgFrameLimit frames waiting is dropped and counted.
asio::awaitable<void> handle_frame_stream(std::unique_ptr<grabline::FrameStream> stream, MsgSender msg_tx);

}  // namespace orvale
