// What the live view tells its acknowledgement channel about its connections.
#pragma once

#include <memory>

#include "connection_table.h"
#include "http_video_streaming/acknowledgement.h"

namespace http_video_streaming::detail {

// Senders of `receiver`'s channel keep acknowledgements only for connections in `connections`
// from now on, so that made-up connection keys cannot make the waiting ones grow.
void accept_only_from(AcknowledgementReceiver& receiver, std::shared_ptr<const ConnectionTable> connections);

}  // namespace http_video_streaming::detail
