// The streaming loop behind firehose_thread and LiveView::stream.
#pragma once

#include <memory>
#include <string>

#include "http_video_streaming/firehose.h"
#include "http_video_streaming/jpeg_encoder.h"

namespace http_video_streaming::detail {

// Declares the loop that takes over both receivers, shares `connections` with its caller and only
// borrows `encode`, which must stay alive until the call returns.
Error firehose_loop(std::shared_ptr<ConnectionTable> connections, orvale::Receiver<FirehoseFrame> frames,
                    AcknowledgementReceiver acknowledgements, bool named_only, std::string events_path,
                    const JpegEncoder& encode);

}  // namespace http_video_streaming::detail
