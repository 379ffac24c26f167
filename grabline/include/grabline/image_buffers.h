// Warming the image storage pool of frame.h ahead of need.
#pragma once

#include <cstddef>

namespace grabline {

// Makes the pool hold at least `count` buffers of at least `bytes` bytes each, every page of
// them written once (the system has backed them with memory), and lets it keep that many from
// then on (never fewer than kImageBufferKeepBytes). A program that knows how many frames its
// queues can hold calls it once at start, so that the thread that takes frames from the camera
// reuses warm storage instead of faulting in fresh pages when the queues run deep. Returns the
// number of buffers of that size the pool holds afterwards.
std::size_t reserve_image_buffers(std::size_t bytes, std::size_t count);

}  // namespace grabline
