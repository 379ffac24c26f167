// The live view's table of open event streams, kept from frontdesk's connection events.
#include "http_video_streaming/live_view.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection_events.h"
#include "connection_table.h"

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
    auto table = std::make_shared<detail::ConnectionTable>();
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
    std::uint64_t seen = 0;
    auto entries = table->changed_since(seen);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->at(1).path, "/orvale-events/second");
}

// The streaming thread copies the table only when it has changed since its last copy: a change
// that no copy reports would leave a gone page in its list, or a new page out of it.
TEST(ConnectionTable, EveryChangeIsSeenOnceAndNothingElse) {
    const auto entry = [](std::string path) {
        return detail::ConnectionEntry{frontdesk::ChunkSender{}, frontdesk::SessionKey{}, std::move(path)};
    };
    const auto keys = [](const detail::ConnectionTable::Entries& entries) {
        std::map<frontdesk::ConnectionKey, std::string> paths;
        for (const auto& [key, e] : entries) paths[key] = e.path;
        return paths;
    };
    detail::ConnectionTable table;
    std::uint64_t seen = 0;
    EXPECT_FALSE(table.changed_since(seen)) << "an empty table is what a new reader knows";

    table.enter(1, entry("/a"));
    table.enter(2, entry("/b"));
    auto copy = table.changed_since(seen);
    ASSERT_TRUE(copy);
    EXPECT_EQ(keys(*copy), (std::map<frontdesk::ConnectionKey, std::string>{{1, "/a"}, {2, "/b"}}));
    EXPECT_FALSE(table.changed_since(seen));

    table.remove(9);
    EXPECT_FALSE(table.changed_since(seen)) << "removing an unknown key changes nothing";

    table.remove(1);
    copy = table.changed_since(seen);
    ASSERT_TRUE(copy);
    EXPECT_EQ(keys(*copy), (std::map<frontdesk::ConnectionKey, std::string>{{2, "/b"}}));

    table.enter(2, entry("/c"));
    copy = table.changed_since(seen);
    ASSERT_TRUE(copy) << "a replaced entry is a change";
    EXPECT_EQ(keys(*copy), (std::map<frontdesk::ConnectionKey, std::string>{{2, "/c"}}));

    // Each reader keeps its own mark.
    std::uint64_t other = 0;
    EXPECT_TRUE(table.changed_since(other));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.contains(2));
    EXPECT_TRUE(table.closed(2)) << "a sender with no response behind it is a closed page";
    EXPECT_FALSE(table.closed(1)) << "a key the table does not hold";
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
