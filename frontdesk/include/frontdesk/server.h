// The HTTP/1.1 server that carries FrontdeskService on the event loop: one task accepts, one
// task per connection reads requests and writes the service's answers. The io_context runs on
// exactly one thread: sessions, their streams' abort hooks and the service assume it.
#pragma once

#include <cstddef>
#include <memory>

#include "frontdesk/error.h"
#include "frontdesk/service.h"
#include "orvale/asio.h"
#include "orvale/result.h"

namespace frontdesk {

struct HttpServerLimits {
    std::size_t header_limit = 16 * 1024;  // bytes of request line and headers; over it: 431
    std::size_t body_limit = 1024 * 1024;  // bytes of a request body that is read; over it: 413
};

class HttpServer {
public:
    // Binds and listens on `endpoint` (port 0 picks a free port). Connections are accepted
    // once start() has been called and the event loop runs. Every accepted connection gets its
    // own copy of `service`.
    static orvale::Result<HttpServer, Error> bind(orvale::asio::io_context& io,
                                                  const orvale::asio::ip::tcp::endpoint& endpoint,
                                                  FrontdeskService service, HttpServerLimits limits = {});

    // The address actually bound.
    orvale::asio::ip::tcp::endpoint local_endpoint() const;

    // Starts the accept task on the event loop. It runs until the loop stops; a failure to
    // accept is logged and accepting goes on.
    void start();

    HttpServer(HttpServer&&) noexcept;
    HttpServer& operator=(HttpServer&&) noexcept;
    ~HttpServer();

    struct State;

private:
    explicit HttpServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace frontdesk
