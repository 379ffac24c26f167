// The one way this project includes Boost.Asio: <utility> must come first with GCC 12 and
// Boost 1.74 coroutines.
//
// The event loop (the io_context) runs on exactly one thread: its tasks, the HTTP sessions
// and the camera objects share state without locks on that assumption. Blocking calls
// (a channel's send / recv / recv_for, ChunkSender::send, select's waits) are for other
// threads only. Destroying the loop destroys every task parked on it (orvale/loop_life.h).
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvale {
namespace asio = boost::asio;
}
