// The streaming loop with its JPEG encoder passed in, so that tests and the benchmark can count
// encodings or make them fail. firehose_thread runs it with convert_image::frame_to_jpeg.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "convert_image/convert_image.h"
#include "http_video_streaming/firehose.h"

namespace http_video_streaming::detail {

using JpegEncoder = std::function<orvale::Result<std::vector<std::uint8_t>, convert_image::Error>(
    const grabline::Frame& frame, std::uint8_t quality)>;

Error firehose_loop(std::shared_ptr<ConnectionTable> connections, orvale::Receiver<FirehoseFrame> frames,
                    orvale::Receiver<FirehoseCallback> acknowledgements, bool named_only, std::string events_path,
                    const JpegEncoder& encode);

}  // namespace http_video_streaming::detail
