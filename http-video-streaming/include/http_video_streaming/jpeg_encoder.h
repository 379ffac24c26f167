// The JPEG encoder of the streaming loop, of the caller's choosing, so that a test or a
// benchmark can count encodings, make them fail or skip the cost of real ones.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "convert_image/convert_image.h"
#include "grabline/frame.h"
#include "orvale/result.h"

namespace http_video_streaming {

// Makes the JPEG bytes of a frame at a quality, as convert_image::frame_to_jpeg does.
using JpegEncoder = std::function<orvale::Result<std::vector<std::uint8_t>, convert_image::Error>(
    const grabline::Frame& frame, std::uint8_t quality)>;

}  // namespace http_video_streaming
