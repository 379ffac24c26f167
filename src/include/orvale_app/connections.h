// The application's table of event-stream connections, the task that keeps it, and the
// video-streaming thread that reads it.
#pragma once

#include <functional>
#include <memory>

#include "frontdesk/highlevel.h"
#include "http_video_streaming/firehose.h"
#include "orvale/asio.h"
#include "orvale/channel.h"
#include "orvale_app/firehose_frame.h"

namespace orvale {

using http_video_streaming::ConnectionTable;

// The events path of the program's page.
inline constexpr const char* kEventsPath = "/orvale-events";

// Keeps `table` up to date from frontdesk's connection events until the channel ends:
// Connected inserts (replacing an entry under the same key), Disconnected removes. `observe`,
// when given, sees each event after the table has been changed (tests and the browser-test
// harness report them).
asio::awaitable<void> watch_connection_events(
    Receiver<frontdesk::ConnectionEvent> events, std::shared_ptr<ConnectionTable> table,
    std::function<void(const frontdesk::ConnectionEvent&)> observe = {});

// The video-streaming thread: runs the streaming loop, which returns only with an error, and
// ends the process with the fatal report.
[[noreturn]] void firehose_thread_body(std::shared_ptr<ConnectionTable> table, Receiver<FirehoseFrame> frames,
                                       http_video_streaming::AcknowledgementReceiver acknowledgements);

}  // namespace orvale
