/*
 * Checks three layers of the ROS side: the bytes of its messages, the queue between tracker and
 * worker, and the worker loop that empties that queue. In the queue tests, tx is the tracker's end
 * and q the worker's, and dropping tx or closing q ends the queue. The worker tests usually fill
 * the queue first and then call run_worker on the test's own thread, with FakeWorld standing in
 * for the real calls. That loop returns only on a failed upload or poll, so a test has to arrange
 * a failure before it starts the worker.
 */
#include "ros/worker.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <orvale/log.h>

#include "log_recorder.h"
#include "ros/coordinator_client.h"
#include "ros/node.h"

namespace image_tracker::ros_side {
namespace {

using namespace std::chrono_literals;

// Pixel i holds first + i, wrapped to one byte, and rows have no padding. image(3, 2, 10) holds 10
// to 15, while image(1, 1, i) holds the single byte i, which the queue and worker tests use to
// tell images apart.
RosImage image(std::uint32_t w, std::uint32_t h, std::uint8_t first = 0) {
    RosImage im;
    im.width = w;
    im.height = h;
    im.step = w;
    im.encoding = "mono8";
    for (std::uint32_t i = 0; i < w * h; ++i) im.data.push_back(static_cast<std::uint8_t>(first + i));
    return im;
}

using tracker_test::LogRecorder;

TEST(EncodeRosImage, ThreeByTwoImageIsFortyEightBytes) {
    std::vector<std::uint8_t> out;
    roslink::encode_ros_image(image(3, 2, 10), out);
    // Numbers are little-endian, and the strings and the data carry a four-byte length in front.
    // The sum is 12 + 4 + 8 + 9 + 1 + 4 + 10 = 48 bytes. Height comes before width, which the
    // unequal sides 2 and 3 make visible.
    const std::vector<std::uint8_t> want = {0, 0, 0, 0, 0,   0,   0,   0,   0,   0, 0, 0,  // seq, stamp
                                            0, 0, 0, 0,                                    // frame_id ""
                                            2, 0, 0, 0, 3,   0,   0,   0,                  // height, width
                                            5, 0, 0, 0, 'm', 'o', 'n', 'o', '8',           // encoding
                                            0,                                             // is_bigendian
                                            3, 0, 0, 0,                                    // step
                                            6, 0, 0, 0, 10,  11,  12,  13,  14,  15};      // data
    EXPECT_EQ(out, want);
}

struct BodyCase {
    const char* name;
    std::size_t size;
    bool clock_ok;
    bool offset_ok;
};
class SubscriptionBody : public ::testing::TestWithParam<BodyCase> {};
TEST_P(SubscriptionBody, OnlyTheExactLengthDecodes) {
    // Zero bytes are valid numbers for both decoders, so the length alone decides the outcome. A
    // clock model is two doubles, 16 bytes, and a frame offset is one 64-bit integer, 8 bytes.
    // Longer bodies are refused too, not cut to fit.
    std::vector<std::uint8_t> body(GetParam().size, 0);
    EXPECT_EQ(bool(decode_clock_model(body)), GetParam().clock_ok);
    EXPECT_EQ(bool(decode_frame_offset(body)), GetParam().offset_ok);
}
// The case name becomes part of the test name, where gtest accepts only letters, digits and
// underscores and wants no duplicates.
INSTANTIATE_TEST_SUITE_P(
    Lengths, SubscriptionBody,
    ::testing::Values(BodyCase{"empty", 0, false, false}, BodyCase{"seven", 7, false, false},
                      BodyCase{"eight", 8, false, true}, BodyCase{"nine", 9, false, false},
                      BodyCase{"sixteen", 16, true, false}, BodyCase{"twentyfour", 24, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SubscriptionBody, ValuesPassUnchanged) {
    std::vector<std::uint8_t> body(16);
    const double gain = 2.5e-3, offset = 1000.0;
    // Gain fills bytes 0 to 7 and offset bytes 8 to 15. Different values would reveal swapped
    // fields.
    std::memcpy(body.data(), &gain, 8);
    std::memcpy(body.data() + 8, &offset, 8);
    auto m = decode_clock_model(body);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->gain, 0.0025);
    EXPECT_EQ(m->offset, 1000.0);
    // The decoder passes NaN on instead of refusing it. The check needs isnan because NaN compares
    // unequal even to itself.
    const double nan = std::nan("");
    std::memcpy(body.data(), &nan, 8);
    EXPECT_TRUE(std::isnan(decode_clock_model(body)->gain));
    // This value needs 60 significant bits, so a detour through a double, which has 53, would
    // change it.
    const std::uint64_t big = 0xFEDCBA9876543210ull;
    std::vector<std::uint8_t> eight(8);
    std::memcpy(eight.data(), &big, 8);
    EXPECT_EQ(decode_frame_offset(eight)->value, big);
}

TEST(ImageQueue, AtMostTwoPeriodicImagesWaitAndRequestedOnesAlwaysQueue) {
    LogRecorder logs;
    auto [tx, q] = ImageQueue::make();
    // Five periodic images with room for two: 2, 3 and 4 each push out the oldest one waiting,
    // which leaves 3 and 4.
    for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(to_ros::PeriodicImage{image(1, 1, i)}));
    for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(to_ros::RequestedImage{image(1, 1, 100 + i)}));
    // Now 5 replaces 3, 6 replaces 4 and 7 replaces 5. A replacement goes to the back of the
    // queue, so 6 and 7 come out after the requested images.
    for (std::uint8_t i = 5; i < 8; ++i) ASSERT_TRUE(tx.send(to_ros::PeriodicImage{image(1, 1, i)}));

    std::vector<std::pair<bool, int>> got;  // (requested, first byte)
    for (;;) {
        // tx is still alive, so the emptied queue ends this loop by running out of time, not by
        // disconnecting.
        auto p = q->pop_for(50ms);
        if (p.outcome != ImageQueue::Outcome::Image) break;
        bool requested = std::holds_alternative<to_ros::RequestedImage>(*p.message);
        const RosImage& im = requested ? std::get<to_ros::RequestedImage>(*p.message).image
                                       : std::get<to_ros::PeriodicImage>(*p.message).image;
        got.emplace_back(requested, im.data[0]);
    }
    const std::vector<std::pair<bool, int>> want = {
        {true, 100}, {true, 101}, {true, 102}, {false, 6}, {false, 7}};
    EXPECT_EQ(got, want);
    // Three images were replaced in each periodic burst. The length peaks at two periodic plus
    // three requested images.
    EXPECT_EQ(q->replaced(), 6u);
    EXPECT_LE(q->largest(), 5u);
    // One report for the burst, not one per replaced image.
    const std::string t = logs.text();
    auto first = t.find("periodic images replaced");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(t.find("periodic images replaced", first + 1), std::string::npos);
}

TEST(ImageQueue, TrackerGoneIsReportedAfterTheWaitingImages) {
    auto [tx, q] = ImageQueue::make();
    ASSERT_TRUE(tx.send(to_ros::RequestedImage{image(1, 1)}));
    tx.reset();
    EXPECT_EQ(q->pop_for(1s).outcome, ImageQueue::Outcome::Image);
    EXPECT_EQ(q->pop_for(1s).outcome, ImageQueue::Outcome::Disconnected);
}

TEST(ImageQueue, ClosingMakesTheTrackersNextHandOffFail) {
    auto [tx, q] = ImageQueue::make();
    q->close();
    auto r = tx.send(to_ros::PeriodicImage{image(1, 1, 42)});
    ASSERT_FALSE(r);
    // The failed send hands the message back in its error, so the sender still has the image with
    // its pixel 42.
    EXPECT_EQ(std::get<to_ros::PeriodicImage>(r.error().value).image.data, std::vector<std::uint8_t>{42});
}

// The tracker hands images over from its own thread while the worker waits for them: they come
// out in the order they went in, and the tracker's end going away wakes the waiting worker.
TEST(ImageQueue, ImagesFromTheTrackersThreadArriveInOrder) {
    auto [tx, q] = ImageQueue::make();
    // The sending end moves into the thread's closure and goes away with it, which is what gives
    // the loop below its Disconnected.
    std::thread tracker([tx = std::move(tx)]() mutable {
        // The counter is one byte wide, so the number of images must stay below 256 or the loop
        // would not end. A failed ASSERT leaves only this lambda; the missing images then show in
        // the final comparison.
        for (std::uint8_t i = 0; i < 200; ++i) ASSERT_TRUE(tx.send(to_ros::RequestedImage{image(1, 1, i)}));
    });
    std::vector<int> got;
    for (;;) {
        // The 10 s limit turns a lost wake-up into a failed expectation instead of a test that
        // hangs.
        auto p = q->pop_for(10s);
        if (p.outcome != ImageQueue::Outcome::Image) {
            EXPECT_EQ(p.outcome, ImageQueue::Outcome::Disconnected);
            break;
        }
        got.push_back(std::get<to_ros::RequestedImage>(*p.message).image.data[0]);
    }
    tracker.join();
    std::vector<int> want(200);
    for (int i = 0; i < 200; ++i) want[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(got, want);
}

TEST(ImageQueue, EveryWaiterWakesWhenTheQueueEnds) {
    struct Case {
        const char* name;
        bool close;  // the worker closes the queue, else the tracker's end goes
    };
    for (const Case c : {Case{"closed", true}, Case{"tracker gone", false}}) {
        SCOPED_TRACE(c.name);
        auto [tx, q] = ImageQueue::make();
        // Image is the one outcome that cannot be right here, so a waiter that wrote nothing would
        // be noticed. The vector has its full size before the threads start, because each thread
        // keeps a reference to its own element.
        std::vector<ImageQueue::Outcome> outcomes(4, ImageQueue::Outcome::Image);
        std::vector<std::thread> waiters;
        for (auto& o : outcomes)
            waiters.emplace_back([&o, q = q] { o = q->pop_for(std::chrono::hours(1)).outcome; });
        std::this_thread::sleep_for(50ms);  // most of them are waiting by now; the rest find it ended
        if (c.close)
            q->close();
        else
            tx.reset();
        // A wait of one hour cannot run out during the test, so these joins return promptly only
        // if ending the queue wakes all four waiters. They also have to come before outcomes is
        // read.
        for (auto& w : waiters) w.join();
        EXPECT_EQ(outcomes, std::vector<ImageQueue::Outcome>(4, ImageQueue::Outcome::Disconnected));
    }
}

// A worker with recorded calls.
struct FakeWorld {
    std::mutex mu;
    std::vector<std::string> calls;
    std::vector<std::chrono::steady_clock::time_point> call_times;  // when each call came
    // When set, each upload is recorded and then fails with this text.
    std::optional<std::string> upload_error;
    // Must be set whenever the countdown can reach zero; left empty, the poll would report success
    // and the worker would keep running.
    std::optional<WorkerFailure> poll_failure_at;
    // Number of polls that succeed before one fails: 2 means the third poll fails, 0 the first,
    // and -1 that none does.
    int polls_before_failure = -1;

    // The returned functions hold a pointer to this object, so it must outlive the worker's run.
    // Each one records its call before it settles the result, so a failing call is in the list as
    // well.
    WorkerCalls calls_for() {
        WorkerCalls c;
        c.upload = [this](RosImage im) -> Result<void> {
            std::lock_guard lk(mu);
            calls.push_back("upload " + std::to_string(im.data[0]));
            call_times.push_back(std::chrono::steady_clock::now());
            if (upload_error) return orvale::fail(ImageTrackerError(kind::RosClientError{*upload_error}));
            return {};
        };
        c.publish = [this](const RosImage& im) -> Result<void> {
            std::lock_guard lk(mu);
            calls.push_back("publish " + std::to_string(im.data[0]));
            call_times.push_back(std::chrono::steady_clock::now());
            return {};
        };
        c.poll = [this]() -> std::optional<WorkerFailure> {
            std::lock_guard lk(mu);
            calls.push_back("poll");
            call_times.push_back(std::chrono::steady_clock::now());
            if (polls_before_failure == 0) return poll_failure_at;
            if (polls_before_failure > 0) --polls_before_failure;
            return std::nullopt;
        };
        return c;
    }
};

// Both waiting images are handled within the worker's first cycle of 30 ms, before its first
// poll. That holds when the second call comes within the cycle of the worker's start; a run that
// a busy machine held up longer before it (its cycle then rightly ends first) shows nothing about
// the order, and is run again.
TEST(Worker, HandlesImagesInOrderThenPollsAndStopsOnAPollFailure) {
    constexpr auto kCycle = 30ms;
    // Logs, queue and world are created anew in each run, so nothing recorded in a discarded run
    // reaches the checks.
    for (int run = 1;; ++run) {
        LogRecorder logs;
        auto [tx, q] = ImageQueue::make();
        FakeWorld world;
        world.polls_before_failure = 2;
        world.poll_failure_at = WorkerFailure{"get cam commands", "connection refused"};
        ASSERT_TRUE(tx.send(to_ros::PeriodicImage{image(1, 1, 1)}));
        ASSERT_TRUE(tx.send(to_ros::RequestedImage{image(1, 1, 2)}));
        // Taken before the worker starts, so the measured time can only be longer than the
        // worker's own. A second call seen within 30 ms therefore really fell into the first
        // cycle.
        const auto started = std::chrono::steady_clock::now();
        auto failure = run_worker(*q, world.calls_for(), kCycle);
        // The size check guards the index. With fewer than two calls the run is not repeated, and
        // the list comparison below fails.
        if (world.call_times.size() >= 2 && world.call_times[1] - started >= kCycle) {
            ASSERT_LT(run, 20) << "every run was held up past the worker's first cycle";
            continue;
        }
        EXPECT_EQ(failure.context, "get cam commands");
        EXPECT_THAT(world.calls, ::testing::ElementsAre("publish 1", "upload 2", "poll", "poll", "poll"));
        EXPECT_THAT(logs.text(), ::testing::HasSubstr("get cam commands: connection refused"));
        // The stopped worker no longer takes images: the tracker's hand-off fails.
        EXPECT_FALSE(tx.send(to_ros::PeriodicImage{image(1, 1, 3)}));
        break;
    }
}

TEST(Worker, AStoppedWorkerRecordsItsReportBeforeTheTrackersHandOffFails) {
    struct Case {
        const char* name;
        bool image;  // a requested image that fails to upload, else a failed poll
        const char* report;
    };
    const Case cases[] = {
        {"FailedPoll", false, "get cam commands: service cannot process request: no more commands"},
        {"FailedUpload", true, "set_image: coordinator says no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder logs;
        auto [tx, q] = ImageQueue::make();
        FakeWorld world;
        // The poll is ready to fail in both cases. With an image waiting, the upload should fail
        // first and its report should be the one kept.
        world.polls_before_failure = 0;
        world.poll_failure_at =
            WorkerFailure{"get cam commands", "service cannot process request: no more commands"};
        if (c.image) {
            world.upload_error = "coordinator says no";
            ASSERT_TRUE(tx.send(to_ros::RequestedImage{image(1, 1, 9)}));
        }
        RosSideStop stopped;
        auto failure = run_worker(*q, world.calls_for(), 30ms, &stopped);
        EXPECT_EQ(failure.report(), c.report);
        // The report is the context, a colon and the text. The returned failure, the stop reason
        // and the log must agree on it.
        EXPECT_EQ(stopped.reason(), std::optional<std::string>(c.report));
        EXPECT_THAT(logs.text(), ::testing::HasSubstr(c.report));
        // The queue closes only after the reason is there: a hand-off that fails finds it.
        EXPECT_FALSE(tx.send(to_ros::PeriodicImage{image(1, 1, 3)}));
    }
}

TEST(Worker, FailedUploadStopsWithItsContext) {
    LogRecorder logs;
    auto [tx, q] = ImageQueue::make();
    FakeWorld world;
    world.upload_error = "coordinator says no";
    ASSERT_TRUE(tx.send(to_ros::RequestedImage{image(1, 1, 9)}));
    // No poll failure is arranged here, so only the upload can end this run.
    auto failure = run_worker(*q, world.calls_for(), 30ms);
    EXPECT_EQ(failure.context, "set_image");
    EXPECT_THAT(world.calls, ::testing::ElementsAre("upload 9"));
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("set_image: coordinator says no"));
}

TEST(Worker, FailureTextIsTheLibrarysWordsOrTheErrorWithItsCauses) {
    struct Case {
        ImageTrackerError error;
        const char* text;
    };
    // An error that carries text gives just that text, one without text gives its kind's name, and
    // added context goes in front with a colon.
    const Case cases[] = {
        {ImageTrackerError(kind::RosClientError{"coordinator says no"}), "coordinator says no"},
        {ImageTrackerError(kind::WireError{"reply ends before its port"}), "reply ends before its port"},
        {ImageTrackerError::chain_context(ImageTrackerError(kind::ExpectedBool{}), "applying commands"),
         "applying commands: ExpectedBool"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_text(c.error), c.text);
}

TEST(Worker, TrackerGoneIsLoggedOnceAndPollingGoesOn) {
    LogRecorder logs;
    auto [tx, q] = ImageQueue::make();
    tx.reset();
    // Disconnected is a lasting state: this pop does not use it up, and the worker meets it again.
    ASSERT_EQ(q->pop_for(10s).outcome, ImageQueue::Outcome::Disconnected);
    FakeWorld world;
    world.polls_before_failure = 3;
    world.poll_failure_at = WorkerFailure{"error during periodic update", "ExpectedObject"};
    auto failure = run_worker(*q, world.calls_for(), 10ms);
    EXPECT_EQ(failure.context, "error during periodic update");
    // Three good polls and the failing one. Several cycles thus find the queue ended, which gives
    // a repeated log line the chance to show.
    EXPECT_EQ(world.calls.size(), 4u);
    const std::string t = logs.text();
    const std::string line = "In RosInfo::run(), rx_to_ros channel disconnected. Did PointTracker quit?";
    auto first = t.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(t.find(line, first + 1), std::string::npos);
}

}  // namespace
}  // namespace image_tracker::ros_side
