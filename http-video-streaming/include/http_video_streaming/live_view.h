// The live view as a program wires it: the table of open event streams, kept from frontdesk's
// connection events on the event loop, and the streaming loop that reads it on a thread of its
// own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "frontdesk/broadcast.h"
#include "http_video_streaming/acknowledgement.h"
#include "http_video_streaming/error.h"
#include "http_video_streaming/frame.h"
#include "http_video_streaming/jpeg_encoder.h"
#include "orvale/asio.h"
#include "orvale/channel.h"

namespace http_video_streaming {

namespace detail {
class ConnectionTable;
}

struct LiveViewOptions {
    // The path of the event stream; a connection below it takes only the frames of one name.
    std::string events_path = {};
    // Whether connections on the bare events path take no frames.
    bool named_only = false;
    // The JPEG encoder of the streamed frames; empty: convert_image::frame_to_jpeg.
    JpegEncoder encode = {};
    // Sees each connection event once the table has been changed (a test harness reports them).
    std::function<void(const frontdesk::ConnectionEvent&)> observe = {};
};

// Move-only. The event loop's task and the streaming thread share only the table, which locks
// for each of its operations; everything else belongs to the streaming thread once it runs.
class LiveView {
public:
    // The table starts empty; from now on `acknowledgements` keeps only those of connections in
    // it, so that made-up connection keys cannot pile up.
    static LiveView create(AcknowledgementReceiver acknowledgements, LiveViewOptions options);

    // The task that keeps the table until `events` ends: Connected enters the connection under
    // its key (replacing an entry under the same key), Disconnected removes it. It neither
    // logs nor waits on anything but `events`. The task holds the table, not this object.
    orvale::asio::awaitable<void> watch_connection_events(
        orvale::Receiver<frontdesk::ConnectionEvent> events);

    // The streaming loop over the table, the acknowledgements and the options: it blocks on
    // `frames` and returns only with its error (the frame channel closed, the acknowledgement
    // channel closed, or a connection path outside the events path). Call it once, on the
    // thread that is to stream; the connection queries below stay safe from other threads
    // meanwhile.
    Error stream(orvale::Receiver<FirehoseFrame> frames);

    // The connections in the table now.
    std::size_t connection_count() const;
    bool has_connection(frontdesk::ConnectionKey key) const;
    // Whether the page of a connection in the table has closed its event stream.
    bool connection_closed(frontdesk::ConnectionKey key) const;

private:
    LiveView(AcknowledgementReceiver acknowledgements, LiveViewOptions options);

    std::shared_ptr<detail::ConnectionTable> table_;
    AcknowledgementReceiver acknowledgements_;
    LiveViewOptions options_;
};

}  // namespace http_video_streaming
