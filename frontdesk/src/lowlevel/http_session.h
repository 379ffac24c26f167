// One connection's session: it reads each request, has the service answer it and writes the
// answer back. The service sees only the request (its body read through the request's own
// reader), never the connection.
#pragma once

#include "orvale/asio.h"

#include <memory>
#include <string>
#include <vector>

#include "frontdesk/server.h"
#include "frontdesk/service.h"
#include "lowlevel/body_memory.h"
#include "lowlevel/connection.h"
#include "lowlevel/stream_book.h"

namespace frontdesk::detail {

// What every session of one server shares: its limits, the body memory, the stream caps, and
// what the Host of a request may name.
struct SessionContext {
    HttpServerLimits limits;
    std::shared_ptr<BodyMemory> body_memory;
    std::shared_ptr<StreamBook> streams;
    bool loopback_only = false;
    std::shared_ptr<const std::vector<std::string>> host_names;
};

// Serves `conn` until it ends: reads each request's head, has `service` answer it and writes
// the answer, while the connection is kept alive. The first request's head is due a head
// time-out after this starts. An event stream is written until it ends and ends the
// connection. Closes the connection when it returns.
orvale::asio::awaitable<void> do_session(std::shared_ptr<Connection> conn, FrontdeskService service,
                                         std::shared_ptr<const SessionContext> context);

}  // namespace frontdesk::detail
