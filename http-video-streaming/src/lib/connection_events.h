// The task behind LiveView::watch_connection_events, on the table alone.
#pragma once

#include <functional>
#include <memory>

#include "connection_table.h"
#include "frontdesk/broadcast.h"
#include "orvale/asio.h"
#include "orvale/channel.h"

namespace http_video_streaming::detail {

// Keeps `table` from `events` until they end; `observe`, when given, sees each event after the
// table has been changed.
orvale::asio::awaitable<void> watch_connection_events(
    orvale::Receiver<frontdesk::ConnectionEvent> events, std::shared_ptr<ConnectionTable> table,
    std::function<void(const frontdesk::ConnectionEvent&)> observe);

}  // namespace http_video_streaming::detail
