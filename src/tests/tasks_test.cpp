// The event-loop tasks: callbacks and the frame-stream task.
#include <deque>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "orvale_app/app_log.h"
#include "orvale_app/browser.h"
#include "orvale_app/callbacks.h"
#include "orvale_app/drop_counter.h"
#include "orvale_app/frame_stream_task.h"
#include "test_support.h"

namespace orvale {
namespace {

using testing_support::LogRecorder;

// Builds a callback with the session left at its default; tests that need a peer set it
// afterwards.
frontdesk::CallbackWithSession callback(std::string name, nlohmann::json args) {
    return frontdesk::CallbackWithSession{frontdesk::WireCallbackData{std::move(name), std::move(args)}, {}};
}

// Gives the handler the sending ends of its three channels and keeps the receiving ends, so a test
// sees what a callback passed on, or that it passed on nothing.
struct CallbackRig {
    CallbackRig() {
        auto [cam_tx, cam_rx] = make_channel<image_tracker::CamArg>(100);
        auto [ack_tx, ack_rx] = http_video_streaming::make_acknowledgement_channel();
        auto [msg_tx, msg_rx] = make_msg_channel();
        context = CallbackContext{std::move(cam_tx), std::move(ack_tx), std::move(msg_tx)};
        cam_args = std::move(cam_rx);
        acks = std::move(ack_rx);
        msgs = std::move(msg_rx);
    }
    // Runs the handler to its end on an event loop of its own: io.run() returns when no work is
    // left, so the channels can be looked at as soon as handle() returns.
    void handle(const frontdesk::CallbackWithSession& cb) {
        asio::io_context io;
        asio::co_spawn(io, handle_callback(context, cb), asio::detached);
        io.run();
    }
    CallbackContext context;
    Receiver<image_tracker::CamArg> cam_args;
    http_video_streaming::AcknowledgementReceiver acks;
    MsgReceiver msgs;
};

TEST(HandleCallback, AcknowledgementsAndBackgroundResetGoOn) {
    CallbackRig rig;
    // Taken before the first call as a lower bound for the arrival time that the acknowledgement
    // carries.
    const auto before = grabline::DateTime::now_utc();
    // The arguments may be an object or an array; the array gives the fields in the order ck, fno,
    // ts, name.
    for (const char* args : {R"({"ck":3,"fno":120,"ts":"2018-03-01T12:00:05.120+01:00","name":null})",
                             R"([3,120,"2018-03-01T12:00:05.120+01:00",null])"}) {
        rig.handle(callback("firehose_callback", nlohmann::json::parse(args)));
        auto ack = rig.acks.try_recv();
        ASSERT_TRUE(ack) << args;
        EXPECT_EQ(ack->inner.ck, 3u);
        EXPECT_EQ(ack->inner.fno, 120u);
        // 12:00:05.120 at +01:00 is 11:00:05.120 UTC, which is second 1519902005 with 120,000,000
        // ns.
        EXPECT_EQ(ack->inner.ts, (grabline::DateTime{1519902005, 120'000'000, 0}));
        EXPECT_GE(ack->arrived.unix_seconds, before.unix_seconds);
    }
    // The reset takes no notice of its arguments: null and an object with an unknown key have the
    // same effect.
    for (const char* args : {"null", R"({"any":1})"}) {
        rig.handle(callback("reset_background", nlohmann::json::parse(args)));
        auto m = rig.msgs.recv();
        ASSERT_TRUE(m);
        EXPECT_TRUE(std::holds_alternative<msg::ClearBackground>(*m));
    }
}

TEST(HandleCallback, RefusedCallbacksLeaveOneErrorRecordAndNothingElse) {
    struct Case {
        std::string name;
        const char* args;
        std::string record;
    };
    // The records are parts of the expected log text. Negative numbers do not fit ck, and the
    // array of three lacks the fourth element. In the long name, "set", the escape character and
    // "[2J" are 7 bytes, so 121 of the 300 x make up the 128 bytes shown, out of 307. The null
    // args stand for a key too long to spell out, built below.
    const Case cases[] = {
        {"firehose_callback", R"({"ck":-1,"fno":1,"ts":"2018-03-01T12:00:05Z"})",
         "could not cast json value to FirehoseCallbackInner: Error(\"invalid value for field `ck`: expected "
         "u64\", line: 0, column: 0)"},
        {"firehose_callback", R"([1,1,"2018-03-01T12:00:05Z"])",
         "could not cast json value to FirehoseCallbackInner: "},
        {"set_tracking", "true", "callback with unknown name: \"set_tracking\""},
        {"to\"camera", "null", "callback with unknown name: \"to\\\"camera\""},
        // What a peer sent is cut and its control characters escaped.
        {"set\x1b[2J" + std::string(300, 'x'), "null",
         "callback with unknown name: \"set\\u{1b}[2J" + std::string(121, 'x') + "\"... (307 bytes)\n"},
        {"to_camera", R"({"SetGainX":1})",
         "could not cast json value to CamArg: Error(\"unknown variant `SetGainX`"},
        {"to_camera", nullptr,
         "could not cast json value to CamArg: Error(\"unknown variant `" + std::string(128, 'v') +
             "... (5000 bytes)`, expected one of `SetExposureTime`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        CallbackRig rig;
        LogRecorder log;
        // The nested braces make an object with one key of 5000 bytes, which is read as the
        // variant's name and cut to 128 in the record.
        const nlohmann::json args =
            c.args ? nlohmann::json::parse(c.args) : nlohmann::json{{std::string(5000, 'v'), 1}};
        rig.handle(callback(c.name, args));
        EXPECT_NE(log.text().find(c.record), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("ERRO"), std::string::npos);
        // A refused callback must leave each of the three channels empty.
        EXPECT_FALSE(rig.acks.try_recv());
        EXPECT_EQ(rig.msgs.size(), 0u);
        EXPECT_EQ(rig.cam_args.size(), 0u);
    }
}

// The counts before the pause need every refusal of the first burst within the log's interval of
// 0.3 s from the first one; a burst that a busy machine held up longer is run again on a new log.
TEST(HandleCallback, RepeatedRefusalsOfOnePeerAreCountedAndSummarised) {
    constexpr auto kInterval = std::chrono::milliseconds(300);
    // Each run makes a new rig, refusal log and recorder, so a run given up below leaves no counts
    // behind.
    for (int run = 1;; ++run) {
        CallbackRig rig;
        // The 5 is the number of refusals logged for one peer within the interval; later ones are
        // counted for a summary.
        rig.context.refusals = std::make_shared<RefusalLog>(app_log(), RefusalLog::Limits{5, kInterval, 16});
        LogRecorder log;
        auto from = [](std::string name, nlohmann::json args, std::string peer) {
            auto cb = callback(std::move(name), std::move(args));
            cb.peer = std::move(peer);
            return cb;
        };
        auto count = [&](std::string_view what) {
            std::size_t n = 0;
            // Each search starts one past the last match, so every occurrence is counted.
            for (std::size_t at = log.text().find(what); at != std::string::npos;
                 at = log.text().find(what, at + 1))
                ++n;
            return n;
        };
        const auto burst_start = std::chrono::steady_clock::now();
        // Refusals of every kind count together.
        for (int i = 0; i < 4; ++i) {
            // Four rounds of three make 12 refusals. The first 5 are logged: nope, to_camera,
            // firehose_callback, nope, to_camera. The other 7 are left for the summary.
            rig.handle(from("nope", nullptr, "127.0.0.9"));
            rig.handle(from("to_camera", "SetNothing", "127.0.0.9"));
            rig.handle(from("firehose_callback", nlohmann::json::array(), "127.0.0.9"));
        }
        // Counted before the second peer is refused, whose record would add one more.
        const std::size_t logged_of_one_peer = count(" ERRO ");
        // Another peer has a count of its own.
        rig.handle(from("nope", nullptr, "127.0.0.10"));
        // Past the interval a new count may have begun, so the numbers below would not hold. The
        // run is then repeated, and the test fails if the twentieth is late as well.
        if (std::chrono::steady_clock::now() - burst_start >= kInterval) {
            ASSERT_LT(run, 20) << "every burst was held up past the interval";
            continue;
        }
        EXPECT_EQ(logged_of_one_peer, 5u) << log.text();
        // Two of the 5 records of the first peer name "nope", and the second peer adds one.
        EXPECT_EQ(count("callback with unknown name: \"nope\""), 3u) << log.text();
        EXPECT_EQ(count("more refusals"), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        rig.handle(from("nope", nullptr, "127.0.0.10"));
        EXPECT_EQ(count(" WARN "), 1u) << log.text();
        EXPECT_NE(log.text().find("7 more refusals from 127.0.0.9 in 0.3 s were not logged\n"),
                  std::string::npos)
            << log.text();
        break;
    }
}

TEST(CallbackLoop, AnExceptionEndsOnlyThatCallback) {
    LogRecorder log;
    auto [tx, rx] = make_channel<frontdesk::CallbackWithSession>(10);
    ASSERT_TRUE(tx.try_send(callback("boom", nullptr)));
    ASSERT_TRUE(tx.try_send(callback("after", nullptr)));
    // Drops the sending end with both callbacks still queued. The loop handles these, then finds
    // the channel closed and ends; with the sender kept it would wait for more.
    tx.reset();
    std::vector<std::string> handled;
    CallbackRig rig;
    asio::io_context io;
    bool ended = false;
    // The completion handler gets an exception pointer, which is null when the loop ended
    // normally; one that escaped the loop would leave `ended` false.
    asio::co_spawn(io,
                   callback_loop_with(std::move(rx), rig.context,
                                      [&](CallbackContext&,
                                          const frontdesk::CallbackWithSession& cb) -> asio::awaitable<void> {
                                          handled.push_back(cb.callback.name);
                                          if (cb.callback.name == "boom")
                                              throw std::runtime_error("bad value");
                                          // Makes the lambda a coroutine, so the exception above
                                          // is thrown while the loop awaits it.
                                          co_return;
                                      }),
                   [&](std::exception_ptr ep) { ended = !ep; });
    io.run();
    EXPECT_TRUE(ended) << "the loop ends normally once the channel closes";
    EXPECT_EQ(handled, (std::vector<std::string>{"boom", "after"}));
    EXPECT_NE(log.text().find("error handling callback \"boom\": bad value"), std::string::npos)
        << log.text();
}

// A frame stream that hands out a scripted list of items, then ends.
class ScriptedStream final : public grabline::FrameStream {
public:
    explicit ScriptedStream(std::deque<grabline::Poll> items) : items_(std::move(items)) {}
    // Has an item or the end ready at each call, so the waker is not needed and the code that
    // polls does not have to wait.
    grabline::Poll poll(const Waker&) override {
        if (items_.empty()) return grabline::StreamEnd{};
        // The item is moved out first, since pop_front() destroys the element.
        grabline::Poll p = std::move(items_.front());
        items_.pop_front();
        return p;
    }

private:
    std::deque<grabline::Poll> items_;
};

TEST(FrameStreamThread, ForwardsFramesInOrderSkipsSingleFrameErrorsAndCountsDrops) {
    LogRecorder log;
    std::deque<grabline::Poll> items;
    // The script becomes frame 0, frame 1, a single-frame error, frame 2, storage full, frame 3.
    for (std::uint64_t n = 0; n < 4; ++n) {
        items.push_back(testing_support::mono8_frame(8, 8, n, testing_support::at_ms(0)));
        if (n == 1) items.push_back(grabline::Error(grabline::SingleFrameError{}));
        if (n == 2) items.push_back(grabline::Error(grabline::FrameStorageFull{}));
    }
    // Holds 3 messages, and nothing is received until forwarding is over. Frames 0, 1 and 2 fill
    // it and frame 3 is dropped.
    auto [tx, rx] = make_msg_channel(3);
    ScriptedStream stream(std::move(items));
    // Runs on this thread and returns at the stream's end, so the queue and the log are complete
    // afterwards.
    forward_frame_stream(stream, tx);
    std::vector<std::uint64_t> got;
    while (rx.size() > 0) got.push_back(std::get<msg::NewFrame>(*rx.recv()).frame.frame_number);
    EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 1, 2}));
    const std::string text = log.text();
    EXPECT_NE(text.find("ignoring SingleFrameError"), std::string::npos) << text;
    // The two causes of loss have separate counts, so each reports 1 in all. The single-frame
    // error is logged but appears in neither.
    EXPECT_NE(
        text.find("dropped 1 camera frames (frame-processing thread behind) since the last report, 1 in all"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("dropped 1 camera frames (frame storage all in use) since the last report, 1 in all"),
              std::string::npos)
        << text;
}

TEST(DropCounter, ReportsAtMostOnceASecondWithTheCountSinceTheLastReport) {
    LogRecorder log;
    DropCounter drops(app_log(), "test frames");
    // The first drop is reported at once, hence "1 in all". The other 999 fall within the same
    // second and add to total() without a record.
    for (int i = 0; i < 1000; ++i) drops.count();
    EXPECT_EQ(drops.total(), 1000u);
    const std::string text = log.text();
    EXPECT_NE(text.find("dropped 1 test frames since the last report, 1 in all"), std::string::npos);
    // Searches again from just past the first match, to find a second record if there is one.
    EXPECT_EQ(text.find("dropped", text.find("dropped") + 1), std::string::npos) << "one record in a second";
}

// A queue without a receiver is no overflow: only a value that found the queue full is counted
// and reported, and a value refused for a closed queue comes back to the caller.
TEST(DiscardNew, CountsOnlyValuesThatFindTheQueueFull) {
    LogRecorder log;
    DiscardNew overflow(log::logger("orvale"), "test values");
    auto [tx, rx] = make_channel<int>(1);
    auto [gone_tx, gone_rx] = make_channel<int>(1);
    // Without its receiver this queue counts as closed, not as full.
    gone_rx.reset();

    EXPECT_EQ(overflow.settle(tx.try_send(1)), DiscardNew::Outcome::Taken);
    // Kept in a variable because the refused value is read from its error after settle() has
    // looked at it.
    auto refused = gone_tx.try_send(2);
    EXPECT_EQ(overflow.settle(refused), DiscardNew::Outcome::Closed);
    EXPECT_EQ(refused.error().value, 2);
    // The one slot still holds 1, so 3 finds the queue full and is discarded.
    EXPECT_EQ(overflow.settle(tx.try_send(3)), DiscardNew::Outcome::Dropped);

    const std::string text = log.text();
    // The total of 1 stands for the value 3; the value 2, refused by the closed queue, is not in
    // it.
    EXPECT_NE(text.find("dropped 1 test values since the last report, 1 in all"), std::string::npos) << text;
    // The value already queued stays: an overflow costs the new one.
    EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST(BrowserCommands, BrowserVariableEntriesThenTheDesktopDefault) {
    const std::string url = "http://127.0.0.1:3440/";
    using Commands = std::vector<std::vector<std::string>>;
    // An unset variable (null) and an empty one both lead to xdg-open.
    EXPECT_EQ(browser_commands(nullptr, url), (Commands{{"xdg-open", url}}));
    EXPECT_EQ(browser_commands("", url), (Commands{{"xdg-open", url}}));
    // Entries are split at ":" and then into words. The address takes the place of %s, or goes
    // last where an entry has none, as with firefox here. Its own colons do not split it.
    EXPECT_EQ(browser_commands("firefox --new-tab:chromium %s --x", url),
              (Commands{{"firefox", "--new-tab", url}, {"chromium", url, "--x"}}));
    // The address is one argument, whatever it holds; no shell sees it.
    const std::string odd = "http://h/;rm -rf x";
    EXPECT_EQ(browser_commands("br", odd), (Commands{{"br", odd}}));
}

TEST(OpenBrowser, FailureOfTheLauncherIsReported) {
    ::setenv("BROWSER", "/nonexistent/browser", 1);
    // BROWSER is set just for this call. It names a program that does not exist, so the launch
    // fails with ENOENT, which is error 2.
    auto r = open_browser("http://127.0.0.1:1/");
    ::unsetenv("BROWSER");
    // Checked after the variable is removed: a failed ASSERT returns from the test and would
    // otherwise leave BROWSER set for later tests.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvale
