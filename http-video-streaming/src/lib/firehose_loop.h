// The streaming loop behind both forms of firehose_thread.
#pragma once

#include "http_video_streaming/jpeg_encoder.h"

namespace http_video_streaming::detail {

using JpegEncoder = http_video_streaming::JpegEncoder;

Error firehose_loop(std::shared_ptr<ConnectionTable> connections, orvale::Receiver<FirehoseFrame> frames,
                    AcknowledgementReceiver acknowledgements, bool named_only, std::string events_path,
                    const JpegEncoder& encode);

}  // namespace http_video_streaming::detail
