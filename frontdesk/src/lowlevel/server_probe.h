// What tests read of a server's memory bookkeeping. Only tests include this header: the program
// itself never asks, and the server's public face does not offer it.
#pragma once

#include <cstddef>

#include "lowlevel/server_state.h"

namespace frontdesk::detail {

struct ServerProbe {
    // How often freed memory has been handed back to the system (after bursts of closed
    // connections or of request bodies); read it on the event-loop thread.
    static std::size_t memory_returns(const HttpServer& server) {
        return server.state_->memory_return->returns();
    }
    // The bytes of storage that request bodies being received hold now.
    static std::size_t body_memory_held(const HttpServer& server) {
        return server.state_->sessions->body_memory->held();
    }
};

}  // namespace frontdesk::detail
