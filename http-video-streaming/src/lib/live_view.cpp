/*
 * Holds the two receivers and the options until stream hands them to the streaming loop. stream
 * moves both receivers out of the object, so one LiveView serves a single call of it.
 */
#include "http_video_streaming/live_view.h"

#include <utility>

#include "acknowledgement_keys.h"
#include "live_view_streaming.h"

namespace http_video_streaming {

LiveView::LiveView(AcknowledgementReceiver acknowledgements,
                   orvale::Receiver<frontdesk::ConnectionEvent> connection_events, LiveViewOptions options)
    : acknowledgements_(std::move(acknowledgements)),
      connection_events_(std::move(connection_events)),
      options_(std::move(options)) {
    // Acts on the member, since the parameter has already been moved from, and does so before
    // stream can open the first key.
    detail::accept_only_open_keys(acknowledgements_);
}

LiveView LiveView::create(AcknowledgementReceiver acknowledgements,
                          orvale::Receiver<frontdesk::ConnectionEvent> connection_events,
                          LiveViewOptions options) {
    return LiveView(std::move(acknowledgements), std::move(connection_events), std::move(options));
}

Error LiveView::stream(orvale::Receiver<FirehoseFrame> frames) {
    // An unset encoder falls back to convert_image::frame_to_jpeg. This local outlives the call
    // below, which takes it by reference.
    const JpegEncoder encode = options_.encode ? options_.encode : JpegEncoder(&convert_image::frame_to_jpeg);
    return detail::run_live_view_streaming(std::move(frames), std::move(connection_events_),
                                           std::move(acknowledgements_), options_.named_only,
                                           options_.events_path, encode);
}

}  // namespace http_video_streaming
