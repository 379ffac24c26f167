// The live view as a program wires it: the streaming loop, on a thread of its own, with the
// connection events, the acknowledgements and the frames it serves the pages from.
#pragma once

#include <string>

#include "frontdesk/broadcast.h"
#include "http_video_streaming/acknowledgement.h"
#include "http_video_streaming/error.h"
#include "http_video_streaming/frame.h"
#include "http_video_streaming/jpeg_encoder.h"
#include "orvale/channel.h"

namespace http_video_streaming {

struct LiveViewOptions {
    // The path of the event stream; a connection below it takes only the frames of one name.
    std::string events_path = {};
    // Whether connections on the bare events path take no frames.
    bool named_only = false;
    // The JPEG encoder of the streamed frames; empty: convert_image::frame_to_jpeg.
    JpegEncoder encode = {};
};

// Move-only. The streaming thread owns everything in it once it runs, the list of open
// connections included: it learns of them from the connection events alone.
class LiveView {
public:
    // From now on `acknowledgements` keeps only those of connections that the streaming loop
    // has entered into its list, so that made-up connection keys cannot pile up.
    // `connection_events` is the receiving end that frontdesk's start_state_broadcast returns.
    static LiveView create(AcknowledgementReceiver acknowledgements,
                           orvale::Receiver<frontdesk::ConnectionEvent> connection_events,
                           LiveViewOptions options);

    // The streaming loop over the connection events, the acknowledgements and the options: it
    // blocks on `frames` and returns only with its error (the frame channel closed, the
    // acknowledgement channel closed, or a connection path outside the events path). Call it
    // once, on the thread that is to stream.
    Error stream(orvale::Receiver<FirehoseFrame> frames);

private:
    LiveView(AcknowledgementReceiver acknowledgements,
             orvale::Receiver<frontdesk::ConnectionEvent> connection_events, LiveViewOptions options);

    AcknowledgementReceiver acknowledgements_;
    orvale::Receiver<frontdesk::ConnectionEvent> connection_events_;
    LiveViewOptions options_;
};

}  // namespace http_video_streaming
