// Reading a request body, for a route that asks for it: within the body deadline, the body limit
// and the body memory, every byte of chunked framing counted.
#pragma once

#include "orvale/asio.h"

#include <boost/beast/core.hpp>

#include <functional>
#include <memory>
#include <string>

#include "frontdesk/http.h"
#include "frontdesk/server.h"
#include "lowlevel/body_memory.h"
#include "lowlevel/connection.h"
#include "lowlevel/request_parser.h"
#include "orvale/result.h"

namespace frontdesk::detail {

// What became of a request body while the service answered, and the body memory it holds,
// given back when the request is done.
struct BodyState {
    BodyState() = default;
    BodyState(const BodyState&) = delete;
    BodyState& operator=(const BodyState&) = delete;
    ~BodyState() {
        if (memory) memory->end(hold);
    }

    // Notes why the body could not be read, for the session's decision after the answer.
    void mark(BodyError e) {
        if (e == BodyError::TooLarge) too_large = true;
        if (e == BodyError::Failed) failed = true;
        if (e == BodyError::Busy) busy = true;
    }

    bool read = false;
    bool too_large = false;
    bool failed = false;
    bool busy = false;
    std::shared_ptr<BodyMemory> memory;
    BodyMemory::Hold hold;
};

// The body reader a Request carries: reads the body of the request whose head `parser` holds,
// from the bytes already in `buffer` and then from `conn`, and notes in `state` what became of
// it. A body over `limits.body_limit` is refused (TooLarge) before any of it is read; the
// connection may be closed to make room for a new one while the body arrives. Everything given
// is borrowed: it must outlive every call of the reader. A plain function returning the
// awaitable, since the function stored in the request must not be a coroutine itself.
std::function<orvale::asio::awaitable<orvale::Result<std::string, BodyError>>()> body_reader(
    Connection& conn, boost::beast::flat_buffer& buffer, Parser& parser, BodyState& state,
    const HttpServerLimits& limits);

}  // namespace frontdesk::detail
