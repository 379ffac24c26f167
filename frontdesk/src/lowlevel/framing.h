// Reading request heads: the wait for a kept-alive connection's next request, the head within
// its byte, field and time limits, and the refusal of a head that is not a request or does not
// frame its body soundly.
#pragma once

#include "orvale/asio.h"

#include <boost/beast/core.hpp>

#include "frontdesk/server.h"
#include "lowlevel/connection.h"
#include "lowlevel/request_parser.h"

namespace frontdesk::detail {

// Reads the next request head from `buffer` and `conn` into `parser`. The first request's head
// is due by the deadline already set; a later one waits for its first byte for the idle
// time-out at most and is then due a head time-out later. While it waits, the connection may be
// closed to make room for a new one. Bytes read past the head stay in `buffer`. True with the
// head parsed and the deadline cleared; false when the connection is to end: the peer left, a
// deadline passed, the connection was closed to make room, or the head was refused and answered
// with its status (431 too large, 400 not a request or badly framed, 501 a transfer coding
// that is not implemented).
orvale::asio::awaitable<bool> read_head(Connection& conn, boost::beast::flat_buffer& buffer, Parser& parser,
                                        const HttpServerLimits& limits, bool first);

}  // namespace frontdesk::detail
