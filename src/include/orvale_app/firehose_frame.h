// The frame that the frame-processing thread offers to the live view, and the frame channel
// that carries it to the video-streaming thread.
#pragma once

#include <cstddef>

#include "http_video_streaming/frame.h"
#include "orvale/channel.h"

namespace orvale {

// The frame (moved in), the tracked points of this frame (none when tracking did not run), no
// name, and the valid region when tracking ran.
using FirehoseFrame = http_video_streaming::FirehoseFrame;

// At most this many frames wait for the video-streaming thread.
inline constexpr std::size_t kFrameChannelCapacity = 500;

}  // namespace orvale
