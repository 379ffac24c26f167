// The one way this project includes Boost.Asio: <utility> must come first with GCC 12 and
// Boost 1.74 coroutines.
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
