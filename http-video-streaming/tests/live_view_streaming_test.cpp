// The streaming loop: its ends, its list of connections and its bookkeeping, with pages that
// are event streams alone.
#include "live_view_streaming.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "acknowledgement_keys.h"
#include "orvale/log.h"
#include "pages.h"

namespace http_video_streaming {
namespace {

using namespace std::chrono_literals;
using testing::connected_without_stream;
using testing::Page;

struct Loop {
    orvale::Sender<FirehoseFrame> frames_tx;
    orvale::Sender<frontdesk::ConnectionEvent> events_tx;
    AcknowledgementSender acks_tx;
    std::future<Error> result;
    int encodes = 0;

    // `only_open_keys`: the acknowledgement channel keeps only those of connections in the
    // loop's list, as the live view sets it up.
    explicit Loop(bool named_only = false, bool only_open_keys = false) {
        auto [ftx, frx] = orvale::make_channel<FirehoseFrame>(500);
        auto [etx, erx] = orvale::make_unbounded_channel<frontdesk::ConnectionEvent>();
        auto [atx, arx] = make_acknowledgement_channel();
        if (only_open_keys) detail::accept_only_open_keys(arx);
        frames_tx = std::move(ftx);
        events_tx = std::move(etx);
        acks_tx = std::move(atx);
        result = std::async(std::launch::async, [this, named_only, frx = std::move(frx), erx = std::move(erx),
                                                 arx = std::move(arx)]() mutable {
            return detail::run_live_view_streaming(
                std::move(frx), std::move(erx), std::move(arx), named_only, "/orvale-events",
                [this](const grabline::Frame&, std::uint8_t) {
                    ++encodes;
                    return orvale::Result<std::vector<std::uint8_t>, convert_image::Error>(
                        std::vector<std::uint8_t>{1, 2, 3});
                });
        });
    }
    ~Loop() {
        frames_tx.reset();
        acks_tx.reset();
        if (result.valid()) result.wait();
    }
    bool ended_within(std::chrono::milliseconds t) { return result.wait_for(t) == std::future_status::ready; }
    void announce(frontdesk::ConnectionEvent ev) { ASSERT_TRUE(events_tx.try_send(std::move(ev))); }
    void push(std::uint64_t fno) {
        FirehoseFrame f;
        f.frame.frame_number = fno;
        ASSERT_TRUE(frames_tx.try_send(std::move(f)));
    }
    void ack(frontdesk::ConnectionKey key, std::uint64_t fno) {
        ASSERT_TRUE(
            acks_tx.try_send(FirehoseCallback{grabline::DateTime::now_utc(), {key, fno, {}, std::nullopt}}));
    }
};

// The frame number that an event carries.
std::string fno_of(const std::optional<std::string>& event) {
    if (!event) return "none";
    const auto at = event->find("\"fno\":");
    if (at == std::string::npos) return "none";
    return event->substr(at + 6, event->find_first_of(",}", at) - at - 6);
}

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
    ASSERT_TRUE(loop.frames_tx.try_send(FirehoseFrame{}));
    ASSERT_TRUE(loop.ended_within(5s));
    Error e = loop.result.get();
    EXPECT_TRUE(e.is<AcknowledgementsLost>());
    EXPECT_EQ(e.to_text(), "firehose_callback_tx lost");
    // Its debug form names what happened.
    EXPECT_EQ(e.kind_debug_text(), "AcknowledgementsLost(\"firehose_callback_tx lost\")");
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
    loop.announce(connected_without_stream(4, "/elsewhere"));
    // The loop may have ended already, at its first look at the connection events.
    (void)loop.frames_tx.try_send(FirehoseFrame{});
    ASSERT_TRUE(loop.ended_within(5s));
    Error e = loop.result.get();
    EXPECT_TRUE(e.is<UnknownPath>());
    EXPECT_EQ(e.to_text(), "UnknownPath");
    EXPECT_FALSE(follows_from_peer_end(e));
    EXPECT_THAT(e.to_debug_text(), ::testing::StartsWith("Error(UnknownPath, State { next_error: None"));
    EXPECT_EQ(loop.encodes, 0);
}

// The loop keeps its list from the connection events alone: each page announced takes the frames
// its path chooses, a second Connected of a key changes nothing, and a page that has left is let
// go, its stream ended.
TEST(FirehoseLoop, ItsListFollowsTheConnectionEvents) {
    Loop loop;
    Page all(1, "/orvale-events"), named(2, "/orvale-events/cam1"), gone(3, "/orvale-events");
    loop.announce(all.connected());
    loop.announce(connected_without_stream(1, "/orvale-events/cam2"));
    loop.announce(named.connected());
    loop.announce(gone.connected());
    loop.announce(gone.disconnected());
    loop.announce(frontdesk::ConnectionEvent{frontdesk::Disconnected{}, {}, 9, "/orvale-events"});
    loop.push(0);
    EXPECT_EQ(fno_of(all.next_event()), "0") << "the first Connected of key 1 stays";
    EXPECT_EQ(named.body->rx.try_recv().error(), orvale::TryRecvError::Empty) << "an unnamed frame";
    EXPECT_EQ(gone.body->rx.try_recv().error(), orvale::TryRecvError::Closed)
        << "the page that left has no sender in the loop any more";
    EXPECT_FALSE(loop.ended_within(0ms)) << "an unknown key's Disconnected is no error";
}

// While the camera sends nothing, pages that come and go are still entered and let go: a page
// that has left does not keep its stream until the next frame.
TEST(FirehoseLoop, PagesThatLeaveAreLetGoWhileNoFrameComes) {
    Loop loop;
    Page page(5, "/orvale-events");
    loop.announce(page.connected());
    loop.announce(page.disconnected());
    auto ended = page.body->rx.recv_for(5s);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), orvale::RecvTimeoutError::Closed);
    EXPECT_FALSE(loop.ended_within(0ms));
}

// Set up as the live view sets it, the acknowledgement channel keeps acknowledgements only for
// the connections in the loop's list: others are refused at once with the warning, and a page
// that acknowledges is sent its next frame.
TEST(FirehoseLoop, AcknowledgementsAreKeptOnlyForConnectionsInItsList) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    orvale::log::add_sink(sink);
    std::vector<std::string> frames;
    {
        Loop loop(false, true);
        Page first(1, "/orvale-events"), later(2, "/orvale-events");
        loop.ack(1, 0);  // before the loop knows the page
        loop.announce(first.connected());
        loop.push(0);
        frames.push_back(fno_of(first.next_event()));
        loop.ack(1, 0);
        loop.ack(7, 0);  // a key no page has
        loop.push(1);
        frames.push_back(fno_of(first.next_event()));
        loop.announce(first.disconnected());
        loop.announce(later.connected());
        loop.push(2);
        frames.push_back(fno_of(later.next_event()));
        loop.ack(1, 1);  // the page has left
    }
    orvale::log::remove_sink(sink);
    EXPECT_EQ(frames, (std::vector<std::string>{"0", "1", "2"}));
    const std::vector<std::string> lines = sink->last_formatted();
    const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Got firehose_callback for non-existant connection key. Did connection disconnect?") !=
               std::string::npos;
    });
    EXPECT_EQ(warnings, 3) << "the ack before the page came, the made-up key, and the ack after it left";
}

TEST(FirehoseLoop, AnAcknowledgementForAnUnknownKeyOnlyWarns) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    orvale::log::add_sink(sink);
    {
        Loop loop;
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
    orvale::log::set_filter_spec("http_video_streaming=trace");
    {
        Loop loop;
        for (frontdesk::ConnectionKey key : {5, 6, 7})
            loop.announce(connected_without_stream(key, "/orvale-events"));
        ASSERT_TRUE(loop.frames_tx.try_send(FirehoseFrame{}));
        const grabline::DateTime arrived{1'700'000'000, 5, 0};
        const grabline::DateTime year_one{-62'135'596'800, 0, 0};
        const grabline::DateTime far_future{std::numeric_limits<std::int64_t>::max(), 999'999'999, 0};
        const grabline::DateTime a_second_ago{1'699'999'999, 0, 0};
        frontdesk::ConnectionKey key = 5;
        for (const auto& ts : {year_one, far_future, a_second_ago})
            ASSERT_TRUE(loop.acks_tx.try_send(FirehoseCallback{arrived, {key++, 1, ts, std::nullopt}}));
        ASSERT_TRUE(loop.frames_tx.try_send(FirehoseFrame{}));
        EXPECT_FALSE(loop.ended_within(200ms));
    }
    orvale::log::remove_sink(sink);
    orvale::log::set_filter_spec("");
    std::vector<std::string> latencies;
    for (const auto& line : sink->last_formatted())
        if (auto at = line.find("latency: "); at != std::string::npos) latencies.push_back(line.substr(at));
    EXPECT_THAT(latencies,
                ::testing::UnorderedElementsAre(::testing::StartsWith("latency: 9223372036s 854775807ns"),
                                                ::testing::StartsWith("latency: -9223372036s -854775808ns"),
                                                ::testing::StartsWith("latency: 1s 5ns")));
}

}  // namespace
}  // namespace http_video_streaming
