// The streaming thread with a JPEG encoder of the caller's choosing, so that a test or a
// benchmark can count encodings, make them fail or skip the cost of real ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "convert_image/convert_image.h"
#include "http_video_streaming/firehose.h"

namespace http_video_streaming {

// Makes the JPEG bytes of a frame at a quality, as convert_image::frame_to_jpeg does.
using JpegEncoder = std::function<orvale::Result<std::vector<std::uint8_t>, convert_image::Error>(
    const grabline::Frame& frame, std::uint8_t quality)>;

// firehose_thread, with every frame encoded by `encode`.
Error firehose_thread(std::shared_ptr<ConnectionTable> connections, orvale::Receiver<FirehoseFrame> frames,
                      AcknowledgementReceiver acknowledgements, bool named_only, std::string events_path,
                      const JpegEncoder& encode);

}  // namespace http_video_streaming
