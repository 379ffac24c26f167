// The acknowledgement channel: what waits while no frame comes, and which acknowledgements are
// refused before they are queued at all.
#include "http_video_streaming/acknowledgement.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "orvale/log.h"

#include "acknowledgement_keys.h"

namespace http_video_streaming {
namespace {

// Only the key and the frame number matter to these tests; the arrival time is fixed and the
// echoed time left at its default.
FirehoseCallback ack(std::uint64_t ck, std::uint64_t fno) {
    return FirehoseCallback{grabline::DateTime{1'700'000'000, 0, 0}, {ck, fno, {}, std::nullopt}};
}

// Everything waiting, drained.
std::map<std::uint64_t, std::uint64_t> drain(AcknowledgementReceiver& rx) {
    // The loop stops at the first error, Empty or Closed alike, so a test that cares which one it
    // was calls try_recv itself.
    std::map<std::uint64_t, std::uint64_t> fno_by_ck;
    while (auto r = rx.try_recv()) fno_by_ck[r->inner.ck] = r->inner.fno;
    return fno_by_ck;
}

// The two connections take turns, so a newer acknowledgement has to replace the older one of its
// own key and leave the other key's alone. After 2000 sends the last of each wait: 999, and 999 +
// 5000 = 5999.
TEST(AcknowledgementChannel, OnlyTheNewestOfEachConnectionWaits) {
    auto [tx, rx] = make_acknowledgement_channel();
    for (std::uint64_t fno = 0; fno < 1000; ++fno) {
        ASSERT_TRUE(tx.try_send(ack(1, fno)));
        ASSERT_TRUE(tx.try_send(ack(2, fno + 5000)));
    }
    EXPECT_EQ(drain(rx), (std::map<std::uint64_t, std::uint64_t>{{1, 999}, {2, 5999}}));
    EXPECT_EQ(rx.try_recv().error(), orvale::TryRecvError::Empty);
}

// Made-up keys are dropped, and a page that sends them as fast as it can writes the warning only
// the first few times: the rest of its refusals are counted for a summary.
TEST(AcknowledgementChannel, MadeUpConnectionKeysAreDroppedWhenOnlyOpenKeysAreKept) {
    std::ostringstream text;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    orvale::log::add_sink(sink);
    // Level and message only: without a time in the line the whole text can be compared exactly.
    sink->set_pattern("%l %v");
    auto [tx, rx] = make_acknowledgement_channel();
    // From here on an acknowledgement is kept only if its key is open. Key 8 is opened and closed
    // again, which leaves 7 as the sole key that gets through.
    detail::accept_only_open_keys(rx);
    for (frontdesk::ConnectionKey key : {7, 8}) detail::open_key(rx, key);
    detail::close_key(rx, 8);
    // Dropping a key is not a send error: try_send succeeds for all 10,000, although 9,999 of them
    // go no further.
    for (std::uint64_t ck = 0; ck < 10'000; ++ck) ASSERT_TRUE(tx.try_send(ack(ck, ck), "127.0.0.1:5000"));
    for (std::uint64_t ck = 20'000; ck < 20'002; ++ck)
        ASSERT_TRUE(tx.try_send(ack(ck, ck), "127.0.0.1:6000"));
    // The sink writes into the local `text`, so it must leave the log before that stream is
    // destroyed.
    orvale::log::remove_sink(sink);
    EXPECT_EQ(drain(rx), (std::map<std::uint64_t, std::uint64_t>{{7, 7}}));
    const std::string warning =
        "warning Got firehose_callback for non-existant connection key. Did connection disconnect?\n";
    std::string expected;
    // Warnings are limited per peer: five of the first peer's refusals are written, and both of
    // the second's, which has not used up its own allowance.
    for (int i = 0; i < 5 + 2; ++i) expected += warning;
    EXPECT_EQ(text.str(), expected);
}

TEST(AcknowledgementChannel, EndsLikeAChannel) {
    auto [tx, rx] = make_acknowledgement_channel();
    // Copies feed the same channel, so it closes only once both `tx` and `copy` have been reset.
    auto copy = tx;
    ASSERT_TRUE(tx.try_send(ack(3, 1)));
    tx.reset();
    copy.reset();
    // What waits is still delivered after the last sender has gone.
    ASSERT_TRUE(rx.try_recv());
    EXPECT_EQ(rx.try_recv().error(), orvale::TryRecvError::Closed);

    auto [tx2, rx2] = make_acknowledgement_channel();
    rx2.reset();
    auto refused = tx2.try_send(ack(3, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, orvale::TrySendErrorKind::Closed);
}

TEST(AcknowledgementRefusal, FrameNamesLongerThanAnyCameraNameAreRefused) {
    const std::string longest(kMaxFrameNameBytes, 'c');
    struct Case {
        const char* name;
        nlohmann::json args;
        bool refused;
    };
    // Nothing but the length of a firehose_callback's name is judged here. The unreadable time "x"
    // and the missing fields pass, and so does a megabyte name meant for another callback.
    const Case cases[] = {
        {"firehose_callback", {{"ck", 1}, {"fno", 2}, {"ts", "x"}, {"name", longest}}, false},
        {"firehose_callback", {{"ck", 1}, {"fno", 2}, {"ts", "x"}, {"name", longest + "c"}}, true},
        {"firehose_callback", nlohmann::json::array({1, 2, "x", longest + "c"}), true},
        {"firehose_callback", nlohmann::json::array({1, 2, "x", nullptr}), false},
        {"firehose_callback", {{"ck", 1}}, false},
        {"to_camera", {{"name", std::string(1024 * 1024, 'c')}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump().substr(0, 80));
        auto why = acknowledgement_refusal(frontdesk::WireCallbackData{c.name, c.args});
        EXPECT_EQ(why.has_value(), c.refused);
    }
    EXPECT_EQ(
        acknowledgement_refusal(frontdesk::WireCallbackData{
            "firehose_callback", {{"ck", 1}, {"fno", 2}, {"ts", "x"}, {"name", std::string(1000, 'c')}}}),
        "frame name of 1000 bytes, longer than 256");
}

}  // namespace
}  // namespace http_video_streaming
