// The streaming loop behind LiveView::stream.
#pragma once

#include <memory>
#include <string>

#include "connection_table.h"
#include "http_video_streaming/acknowledgement.h"
#include "http_video_streaming/error.h"
#include "http_video_streaming/frame.h"
#include "http_video_streaming/jpeg_encoder.h"
#include "orvale/channel.h"

namespace http_video_streaming::detail {

// The streaming loop, run on a thread of its own. For each frame taken from `frames` it brings
// its list of connections up to date with `connections`, takes the waiting acknowledgements,
// and sends the frame event to every connection that takes the frame and has acknowledged its
// previous one (a new connection counts as having done so). A frame that `encode` cannot make
// into JPEG is shown to no page and logged (once per reason). It returns only with an error:
// the frame channel closed (RecvError), the acknowledgement channel closed
// (AcknowledgementsLost), or a connection path outside `events_path` (UnknownPath).
//
// `named_only` makes connections on the bare events path take no frames; a connection on
// events_path + one separator character + NAME takes only frames named NAME.
Error firehose_thread(std::shared_ptr<const ConnectionTable> connections,
                      orvale::Receiver<FirehoseFrame> frames, AcknowledgementReceiver acknowledgements,
                      bool named_only, std::string events_path, const JpegEncoder& encode);

}  // namespace http_video_streaming::detail
