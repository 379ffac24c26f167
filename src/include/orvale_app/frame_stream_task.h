// The camera's frame stream: every frame the camera delivers goes to the frame-processing thread
// as a NewFrame message. A thread of its own takes the frames out of the camera's buffers, so
// that a busy event loop (HTTP, callbacks) cannot hold them back until the camera runs out of
// buffers.
#pragma once

#include <memory>
#include <optional>

#include "grabline/camera.h"
#include "orvale_app/app_error.h"
#include "orvale_app/msg.h"

namespace orvale {

// Forwards frames until the stream ends, blocking on the stream between frames. A
// SingleFrameError is skipped with a warn record; any other stream error, or a frame thread that
// is gone, ends the process ("grablineerr: ...", status 1). A frame that finds kMsgFrameLimit
// frames waiting is dropped and counted. `taken_before` is an error the camera gave before the
// stream ran (to the start-up's frame drain); it is handled as the stream's first item.
void forward_frame_stream(grabline::FrameStream& stream, MsgSender& msg_tx,
                          std::optional<grabline::Error> taken_before = std::nullopt);

// Starts the detached thread "frame-stream" that runs forward_frame_stream; an error when the
// system refuses a thread.
AppResult<void> start_frame_stream_thread(std::unique_ptr<grabline::FrameStream> stream, MsgSender msg_tx,
                                          std::optional<grabline::Error> taken_before = std::nullopt);

}  // namespace orvale
