// Camera frames made up for tests and benchmarks.
#pragma once

#include <cstdint>

#include "grabline/frame.h"

namespace synthetic_data {

// A MONO8 frame with a smooth pattern that moves with the frame number, so that the JPEG is of
// a realistic size.
grabline::Frame synthetic_mono8_frame(std::uint32_t width, std::uint32_t height, std::uint64_t frame_number);

}  // namespace synthetic_data
