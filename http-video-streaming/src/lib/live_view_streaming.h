// The streaming loop behind LiveView::stream.
#pragma once

#include <string>

#include "frontdesk/broadcast.h"
#include "http_video_streaming/acknowledgement.h"
#include "http_video_streaming/error.h"
#include "http_video_streaming/frame.h"
#include "http_video_streaming/jpeg_encoder.h"
#include "orvale/channel.h"

namespace http_video_streaming::detail {

// The streaming loop, run on a thread of its own. It keeps the live view's only list of
// connections, from frontdesk's `connection_events`: a Connected event enters the connection,
// ready for a frame; a Disconnected event takes it out. For each frame taken from `frames` it
// takes the connection events that wait, then the waiting acknowledgements, and sends the frame
// event to every connection that takes the frame and has acknowledged its previous one. While
// no frame comes it still takes the connection events now and then, so that closed connections
// are let go and the events do not pile up. A frame that `encode` cannot make into JPEG is shown
// to no page and logged (once per reason). It returns only with an error: the frame channel
// closed (RecvError), the acknowledgement channel closed (AcknowledgementsLost), or a connection
// path outside `events_path` (UnknownPath). It opens and closes the keys of `acknowledgements`
// (acknowledgement_keys.h) as connections enter and leave its list.
//
// `named_only` makes connections on the bare events path take no frames; a connection on
// events_path + one separator character + NAME takes only frames named NAME.
Error run_live_view_streaming(orvale::Receiver<FirehoseFrame> frames,
                              orvale::Receiver<frontdesk::ConnectionEvent> connection_events,
                              AcknowledgementReceiver acknowledgements, bool named_only,
                              std::string events_path, const JpegEncoder& encode);

}  // namespace http_video_streaming::detail
