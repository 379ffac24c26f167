// The live view as the program wires it: the connection events and the acknowledgements it is
// given at its creation, and the frames it streams once a thread has taken it.
#include "http_video_streaming/live_view.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "orvale/log.h"
#include "pages.h"

namespace http_video_streaming {
namespace {

using namespace std::chrono_literals;
using testing::Page;

// Made-up keys are refused from the view's creation on, before any thread streams; the view
// streams after it has been moved, to the pages that the events announced before and after.
TEST(LiveView, RefusesMadeUpKeysFromItsStartAndStreamsAfterItHasMoved) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    orvale::log::add_sink(sink);
    auto [ack_tx, ack_rx] = make_acknowledgement_channel();
    auto [events_tx, events_rx] = orvale::make_unbounded_channel<frontdesk::ConnectionEvent>();
    const JpegEncoder encode = [](const grabline::Frame&, std::uint8_t) {
        return orvale::Result<std::vector<std::uint8_t>, convert_image::Error>(std::vector<std::uint8_t>{1});
    };
    LiveView view = LiveView::create(std::move(ack_rx), std::move(events_rx),
                                     {.events_path = "/orvale-events", .encode = encode});
    ASSERT_TRUE(ack_tx.try_send(FirehoseCallback{grabline::DateTime::now_utc(), {42, 0, {}, std::nullopt}}));
    orvale::log::remove_sink(sink);
    ASSERT_EQ(sink->last_formatted().size(), 1u);
    EXPECT_NE(sink->last_formatted()[0].find("Got firehose_callback for non-existant connection key"),
              std::string::npos);

    Page before(3, "/orvale-events"), after(4, "/orvale-events/cam1");
    ASSERT_TRUE(events_tx.try_send(before.connected()));
    LiveView moved = std::move(view);
    auto [frames_tx, frames_rx] = orvale::make_channel<FirehoseFrame>(4);
    auto streaming = std::async(std::launch::async, [&moved, frames = std::move(frames_rx)]() mutable {
        return moved.stream(std::move(frames));
    });
    ASSERT_TRUE(events_tx.try_send(after.connected()));
    FirehoseFrame frame;
    frame.name = "cam1";
    ASSERT_TRUE(frames_tx.try_send(std::move(frame)));
    EXPECT_TRUE(before.next_event());
    EXPECT_TRUE(after.next_event());
    frames_tx.reset();
    ASSERT_EQ(streaming.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(streaming.get().is<orvale::RecvError>());
}

}  // namespace
}  // namespace http_video_streaming
