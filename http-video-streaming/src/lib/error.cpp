/*
 * Picks out the errors that report a channel's closed far end.
 */
#include "http_video_streaming/error.h"

namespace http_video_streaming {

bool follows_from_peer_end(const Error& e) {
    return e.is<orvale::RecvError>() || e.is<AcknowledgementsLost>();
}

}  // namespace http_video_streaming
