// Writing an event-stream response: its head, then its events as they are sent, until the body
// ends. The connection serves nothing else once its stream has begun.
#pragma once

#include "orvale/asio.h"

#include <memory>

#include "frontdesk/http.h"
#include "lowlevel/connection.h"
#include "lowlevel/stream.h"

namespace frontdesk::detail {

// Writes `response`'s head and then one HTTP chunk per event chunk of `body` until every sender
// is gone (the last chunk ends the body), the stream is aborted, or the browser goes away or
// stops taking bytes. An HTTP/1.0 client (`version` below 11) knows no chunks: it gets the
// events as they are, and the end of the connection ends the body. There is no write deadline:
// the senders drop a page whose buffer is full. Takes the stream's receiving end, so that every
// send fails once this returns; aborting the stream cancels what the connection is doing.
orvale::asio::awaitable<void> write_stream(std::shared_ptr<Connection> conn, unsigned version,
                                           const Response& response, std::shared_ptr<StreamBody> body);

}  // namespace frontdesk::detail
