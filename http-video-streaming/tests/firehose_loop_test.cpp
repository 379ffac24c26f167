// The streaming loop's ends and its bookkeeping that need no page.
#include "firehose_thread.h"

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "orvale/log.h"

namespace http_video_streaming {
namespace {

using namespace std::chrono_literals;

// Runs the streaming loop on a thread of its own, with the test holding the sending ends and the
// connection table. The thread uses this object through `this`, so a Loop must stay where it is
// until the thread has ended.
struct Loop {
    std::shared_ptr<detail::ConnectionTable> table = std::make_shared<detail::ConnectionTable>();
    orvale::Sender<FirehoseFrame> frames_tx;
    AcknowledgementSender acks_tx;
    std::future<Error> result;
    // Written by the loop's thread without a lock, so read it only after `result` has been waited
    // for.
    int encodes = 0;

    explicit Loop(bool named_only = false) {
        auto [ftx, frx] = orvale::make_channel<FirehoseFrame>(500);
        auto [atx, arx] = make_acknowledgement_channel();
        frames_tx = std::move(ftx);
        acks_tx = std::move(atx);
        result = std::async(
            std::launch::async, [this, named_only, frx = std::move(frx), arx = std::move(arx)]() mutable {
                return detail::firehose_thread(
                    table, std::move(frx), std::move(arx), named_only, "/orvale-events",
                    [this](const grabline::Frame&, std::uint8_t) {
                        // Stands in for the JPEG encoder: it counts its calls and returns three
                        // fixed bytes, so an empty frame will do as input.
                        ++encodes;
                        return orvale::Result<std::vector<std::uint8_t>, convert_image::Error>(
                            std::vector<std::uint8_t>{1, 2, 3});
                    });
            });
    }
    // Closing the channels is what makes the loop return, so it must come before the wait. Members
    // are destroyed in reverse order, and the future of std::async blocks in its destructor:
    // without these resets it would wait for a loop whose senders were still open.
    ~Loop() {
        frames_tx.reset();
        acks_tx.reset();
        // A test that called get() has already emptied the future, and waiting on it then would be
        // invalid.
        if (result.valid()) result.wait();
    }
    // Leaves the result in place, so get() can still fetch it afterwards.
    bool ended_within(std::chrono::milliseconds t) { return result.wait_for(t) == std::future_status::ready; }
};

TEST(FirehoseLoop, EndsWithRecvErrorWhenTheFrameChannelCloses) {
    Loop loop;
    loop.frames_tx.reset();
    ASSERT_TRUE(loop.ended_within(5s));
    Error e = loop.result.get();
    EXPECT_TRUE(e.is<orvale::RecvError>());
    EXPECT_EQ(e.to_text(), "receiving on a closed channel");
    EXPECT_TRUE(follows_from_peer_end(e));
}

TEST(FirehoseLoop, ClosedAcknowledgementsEndItAtTheNextFrameNotBefore) {
    Loop loop;
    loop.acks_tx.reset();
    EXPECT_FALSE(loop.ended_within(100ms)) << "the loop waits for a frame first";
    // Acknowledgements are looked at only once a frame has arrived, so an empty frame is enough to
    // make the loop notice the closed channel.
    ASSERT_TRUE(loop.frames_tx.try_send(FirehoseFrame{}));
    ASSERT_TRUE(loop.ended_within(5s));
    Error e = loop.result.get();
    EXPECT_TRUE(e.is<AcknowledgementsLost>());
    EXPECT_EQ(e.to_text(), "firehose_callback_tx lost");
    // It prints as the message it has always been.
    EXPECT_EQ(e.kind_debug_text(), "Msg(\"firehose_callback_tx lost\")");
    EXPECT_TRUE(follows_from_peer_end(e)) << "the event loop's own report names the cause";
}

// The program ends after another part's report when the loop's error only follows from that
// part's end. A text that happens to read like such an end is not one, so rewording a text can
// never turn one kind of end into the other.
TEST(FirehoseLoop, EndsThatFollowFromAPeerAreToldByKindNotText) {
    struct Case {
        const char* what;
        Error error;
        bool follows;
    };
    const Case cases[] = {
        {"frame channel closed", Error(orvale::RecvError{}), true},
        {"acknowledgement channel closed", Error(AcknowledgementsLost{}), true},
        {"a message with the same text", Error::from_string("firehose_callback_tx lost"), false},
        {"unknown path", Error(UnknownPath{}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(follows_from_peer_end(c.error), c.follows) << c.what;
}

TEST(FirehoseLoop, AConnectionOutsideTheEventsPathEndsItWithUnknownPath) {
    Loop loop;
    // The entry goes in before the frame is sent, so the loop is sure to meet it. "/elsewhere"
    // does not begin with "/orvale-events", and one such path ends the whole loop, not just that
    // connection.
    loop.table->enter(
        4, detail::ConnectionEntry{frontdesk::ChunkSender{}, frontdesk::SessionKey{}, "/elsewhere"});
    ASSERT_TRUE(loop.frames_tx.try_send(FirehoseFrame{}));
    ASSERT_TRUE(loop.ended_within(5s));
    Error e = loop.result.get();
    EXPECT_TRUE(e.is<UnknownPath>());
    EXPECT_EQ(e.to_text(), "UnknownPath");
    EXPECT_FALSE(follows_from_peer_end(e));
    EXPECT_THAT(e.to_debug_text(), ::testing::StartsWith("Error(UnknownPath, State { next_error: None"));
    // The table's lock was released on the way out: the table still answers.
    auto answer = std::async(std::launch::async, [&] { return loop.table->size(); });
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    // The offending connection is still listed: ending the loop takes nothing out of the table.
    EXPECT_EQ(answer.get(), 1u);
    // Paths are checked before any encoding. The count can be read here because get() has
    // returned.
    EXPECT_EQ(loop.encodes, 0);
}

TEST(FirehoseLoop, AnAcknowledgementForAnUnknownKeyOnlyWarns) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    orvale::log::add_sink(sink);
    {
        // The inner scope ends the loop's thread before the sink is removed, so every line it logs
        // is caught.
        Loop loop;
        // Queued ahead of the first frame, so it is already waiting when that frame makes the loop
        // take acknowledgements. Nobody was entered under key 42.
        ASSERT_TRUE(loop.acks_tx.try_send(
            FirehoseCallback{grabline::DateTime::now_utc(), {42, 1, {}, std::nullopt}}));
        ASSERT_TRUE(loop.frames_tx.try_send(FirehoseFrame{}));
        ASSERT_TRUE(loop.frames_tx.try_send(FirehoseFrame{}));
        EXPECT_FALSE(loop.ended_within(200ms));
    }
    orvale::log::remove_sink(sink);
    EXPECT_THAT(
        sink->last_formatted(),
        ::testing::Contains(::testing::AllOf(
            ::testing::HasSubstr("WARN http_video_streaming"),
            ::testing::HasSubstr(
                "Got firehose_callback for non-existant connection key. Did connection disconnect?"))));
}

TEST(FirehoseLoop, LatencyOfAnyEchoedTimeIsTracedWithoutOverflow) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    orvale::log::add_sink(sink);
    // The latency lines are written at trace level and would otherwise be filtered out.
    orvale::log::set_filter_spec("http_video_streaming=trace");
    {
        Loop loop;
        for (frontdesk::ConnectionKey key : {5, 6, 7})
            loop.table->enter(key, detail::ConnectionEntry{frontdesk::ChunkSender{}, frontdesk::SessionKey{},
                                                           "/orvale-events"});
        ASSERT_TRUE(loop.frames_tx.try_send(FirehoseFrame{}));
        const grabline::DateTime arrived{1'700'000'000, 5, 0};
        const grabline::DateTime year_one{-62'135'596'800, 0, 0};
        const grabline::DateTime far_future{std::numeric_limits<std::int64_t>::max(), 999'999'999, 0};
        const grabline::DateTime a_second_ago{1'699'999'999, 0, 0};
        frontdesk::ConnectionKey key = 5;
        // Each time goes under a key of its own, because the channel keeps only the newest
        // acknowledgement of a connection.
        for (const auto& ts : {year_one, far_future, a_second_ago})
            ASSERT_TRUE(loop.acks_tx.try_send(FirehoseCallback{arrived, {key++, 1, ts, std::nullopt}}));
        // Acknowledgements queued too late for the first frame are taken with this one.
        ASSERT_TRUE(loop.frames_tx.try_send(FirehoseFrame{}));
        EXPECT_FALSE(loop.ended_within(200ms));
    }
    orvale::log::remove_sink(sink);
    orvale::log::set_filter_spec("");
    std::vector<std::string> latencies;
    for (const auto& line : sink->last_formatted())
        if (auto at = line.find("latency: "); at != std::string::npos) latencies.push_back(line.substr(at));
    // Latency is arrival minus echoed time, held in 64-bit nanoseconds. The last row is plain:
    // 1,700,000,000 s 5 ns less 1,699,999,999 s is 1 s 5 ns. Year one lies about 63.8 billion
    // seconds back, past the roughly 9.22 billion that fit, so it is held at the largest value;
    // the far future is held at the smallest.
    EXPECT_THAT(latencies,
                ::testing::UnorderedElementsAre(::testing::StartsWith("latency: 9223372036s 854775807ns"),
                                                ::testing::StartsWith("latency: -9223372036s -854775808ns"),
                                                ::testing::StartsWith("latency: 1s 5ns")));
}

}  // namespace
}  // namespace http_video_streaming
