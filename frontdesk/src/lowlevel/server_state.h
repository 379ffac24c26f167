// What one HttpServer keeps: its acceptor and service, the connection and stream books, and the
// memory bookkeeping of its sessions.
#pragma once

#include <memory>

#include "frontdesk/server.h"
#include "lowlevel/body_memory.h"
#include "lowlevel/connection.h"
#include "lowlevel/http_session.h"
#include "lowlevel/stream_book.h"

namespace frontdesk {

// Shared by the HttpServer and its accept loop. The constructor leaves the caps of both books for
// HttpServer::bind to fill in, which must happen before start().
struct HttpServer::State {
    State(orvale::asio::io_context& io, FrontdeskService s, const HttpServerLimits& limits)
        : acceptor(io),
          service(std::move(s)),
          book(std::make_shared<detail::ConnectionBook>()),
          sessions(std::make_shared<detail::SessionContext>()),
          memory_return(std::make_shared<detail::MemoryReturn>(io.get_executor())) {
        // The links between the parts are made here in the body because memory_return is
        // initialised after `book` and `sessions`; body_memory and `book` both share it.
        sessions->limits = limits;
        sessions->body_memory = std::make_shared<detail::BodyMemory>(memory_return, limits.body_memory_limit,
                                                                     limits.body_memory_per_address);
        sessions->streams = std::make_shared<detail::StreamBook>();
        book->memory_return = memory_return;
        // The weak pointer keeps the connection book from prolonging the stream book's life; once
        // that is gone, the answer is false: nothing was closed.
        book->evict_stream = [streams = std::weak_ptr<detail::StreamBook>(sessions->streams)] {
            auto book = streams.lock();
            return book && book->close_at_busiest_address("the connection cap");
        };
    }
    orvale::asio::ip::tcp::acceptor acceptor;
    FrontdeskService service;
    std::shared_ptr<detail::ConnectionBook> book;
    std::shared_ptr<detail::SessionContext> sessions;
    std::shared_ptr<detail::MemoryReturn> memory_return;
    // Set by start() and never cleared, so one state gets one accept loop.
    bool started = false;
};

}  // namespace frontdesk
