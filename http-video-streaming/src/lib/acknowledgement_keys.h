// What the streaming loop tells its acknowledgement channel about its connections.
#pragma once

#include "frontdesk/types.h"
#include "http_video_streaming/acknowledgement.h"

namespace http_video_streaming::detail {

// From now on the senders of `receiver`'s channel keep acknowledgements only for the connection
// keys opened below, so that made-up keys cannot make the waiting ones grow. No key is open at
// first.
void accept_only_open_keys(AcknowledgementReceiver& receiver);
// The streaming loop opens the key of each connection it enters into its list, and closes it
// when the connection leaves the list.
void open_key(AcknowledgementReceiver& receiver, frontdesk::ConnectionKey key);
void close_key(AcknowledgementReceiver& receiver, frontdesk::ConnectionKey key);

}  // namespace http_video_streaming::detail
