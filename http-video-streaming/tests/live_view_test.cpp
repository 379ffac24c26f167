// The live view's table of open event streams, kept from frontdesk's connection events.
#include "http_video_streaming/live_view.h"

#include <vector>

#include <gtest/gtest.h>

#include "connection_events.h"

namespace http_video_streaming {
namespace {

namespace asio = orvale::asio;

frontdesk::ConnectionEvent connected(frontdesk::ConnectionKey key, std::string path) {
    return frontdesk::ConnectionEvent{frontdesk::Connected{}, {}, key, std::move(path)};
}

frontdesk::ConnectionEvent disconnected(frontdesk::ConnectionKey key) {
    return frontdesk::ConnectionEvent{frontdesk::Disconnected{}, {}, key, "/orvale-events"};
}

TEST(WatchConnectionEvents, KeepsOneEntryPerKeyAndIgnoresUnknownRemovals) {
    auto table = std::make_shared<ConnectionTable>();
    auto [tx, rx] = orvale::make_unbounded_channel<frontdesk::ConnectionEvent>();
    ASSERT_TRUE(tx.try_send(connected(1, "/orvale-events")));
    ASSERT_TRUE(tx.try_send(connected(1, "/orvale-events/second")));
    ASSERT_TRUE(tx.try_send(connected(2, "/orvale-events")));
    ASSERT_TRUE(tx.try_send(disconnected(2)));
    ASSERT_TRUE(tx.try_send(disconnected(9)));
    tx.reset();
    int observed = 0;
    asio::io_context io;
    asio::co_spawn(io,
                   detail::watch_connection_events(std::move(rx), table,
                                                   [&](const frontdesk::ConnectionEvent&) { ++observed; }),
                   asio::detached);
    io.run();
    EXPECT_EQ(observed, 5);
    ASSERT_EQ(table->entries.size(), 1u);
    EXPECT_EQ(table->entries.at(1).path, "/orvale-events/second");
}

TEST(LiveView, ItsTableFollowsTheEventsEvenAfterTheViewHasMoved) {
    auto [ack_tx, ack_rx] = make_acknowledgement_channel();
    std::vector<frontdesk::ConnectionKey> observed;
    LiveView view = LiveView::create(
        std::move(ack_rx),
        {.events_path = "/orvale-events",
         .observe = [&](const frontdesk::ConnectionEvent& ev) { observed.push_back(ev.connection_key); }});
    auto [tx, rx] = orvale::make_unbounded_channel<frontdesk::ConnectionEvent>();
    asio::io_context io;
    asio::co_spawn(io, view.watch_connection_events(std::move(rx)), asio::detached);
    // The streaming thread takes the view over; the task must not depend on where it was.
    LiveView moved = std::move(view);
    for (auto ev : {connected(3, "/orvale-events"), connected(4, "/orvale-events/cam1"), disconnected(3)})
        ASSERT_TRUE(tx.try_send(std::move(ev)));
    tx.reset();
    io.run();
    EXPECT_EQ(observed, (std::vector<frontdesk::ConnectionKey>{3, 4, 3}));
    EXPECT_EQ(moved.connection_count(), 1u);
    EXPECT_TRUE(moved.has_connection(4));
    EXPECT_FALSE(moved.has_connection(3));

    // The moved view streams: its loop waits on the frames it is given.
    auto [frames_tx, frames_rx] = orvale::make_channel<FirehoseFrame>(1);
    frames_tx.reset();
    EXPECT_TRUE(moved.stream(std::move(frames_rx)).is<orvale::RecvError>());
}

}  // namespace
}  // namespace http_video_streaming
