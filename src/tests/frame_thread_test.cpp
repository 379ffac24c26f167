#include "orvale_app/frame_thread.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "local_ros_starter.h"
#include "orvale/thread_end.h"
#include "orvale_app/fatal_exit.h"
#include "orvale_app/fatal_task_end.h"
#include "orvale_app/frame_storage.h"
#include "orvale_app/start_thread.h"
#include "support/hold_gate.h"
#include "temp_dir/temp_dir.h"
#include "test_support.h"

namespace orvale {
namespace {

using testing_support::at_ms;
using testing_support::mono8_frame;

// A Bayer mosaic with padded rows: the tracker takes it, the demosaic for the JPEG snapshot
// does not.
grabline::Frame padded_mosaic_frame() {
    grabline::Frame frame = mono8_frame(64, 48, 0, at_ms(0));
    frame.pixel_format = grabline::bayer8(grabline::BayerPattern::RGGB);
    frame.stride = 65;
    frame.image_data.resize(65 * 48, 60);
    return frame;
}

TEST(FpsWindow, PublishesEveryHundredFrameNumbersAndSkipsWindowsWithoutPositiveDuration) {
    struct Step {
        std::uint64_t fno;
        std::int64_t ms;
        std::optional<double> fps;
    };
    const Step steps[] = {
        {0, 0, std::nullopt},      {99, 990, std::nullopt}, {100, 1000, 100.0},  // 100 frames in 1 s
        {200, 2000, 100.0},        {350, 3000, 150.0},                           // 50 frames lost on the way
        {450, 3000, std::nullopt},  // no time passed: no rate, the window restarts anyway
        {550, 2500, std::nullopt},  // the host clock stepped back
        {650, 3500, 100.0},
    };
    FpsWindow w;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.fno);
        auto fps = w.on_frame(s.fno, at_ms(s.ms));
        ASSERT_EQ(fps.has_value(), s.fps.has_value());
        if (fps) {
            EXPECT_DOUBLE_EQ(*fps, *s.fps);
        }
    }
}

SharedStore new_store() { return std::make_shared<frontdesk::Store<ServerState>>(ServerState{}); }

bool is_tracking(const SharedStore& store) {
    return store->read([](const ServerState& s) { return s.is_tracking; });
}

TEST(DelayedTracking, ZeroSwitchesOnAtOnceAndAnUnreachableDelayNever) {
    auto store = new_store();
    delayed_tracking_thread_body(0, store);
    EXPECT_TRUE(is_tracking(store));

    // 2^64-1 s would wrap to a past time in a signed sleep; it must mean "never", and the
    // thread must not linger holding the store (a thread that slept would not return for
    // centuries: the bound leaves a busy machine a minute).
    for (std::uint64_t delay : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63}) {
        auto later = new_store();
        const auto start = std::chrono::steady_clock::now();
        delayed_tracking_thread_body(delay, later);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_FALSE(is_tracking(later));
        EXPECT_EQ(later.use_count(), 1);
    }
}

// A frame thread running on its own thread with a tracker whose ROS side is local.
class FrameThreadRig {
public:
    explicit FrameThreadRig(std::size_t frame_channel_capacity = kFrameChannelCapacity,
                            std::string csv_save_dir = {},
                            std::chrono::nanoseconds live_view_interval_while_recording = {},
                            std::shared_ptr<FrameObserver> observer = nullptr) {
        auto [msg_tx, msg_rx] = make_msg_channel();
        auto [fh_tx, fh_rx] = make_channel<FirehoseFrame>(frame_channel_capacity);
        auto [cam_tx, cam_rx] = make_channel<image_tracker::CamArg>(kCamArgChannelCapacityForTests);
        msg_tx_ = std::move(msg_tx);
        frames_ = std::move(fh_rx);
        cam_args_ = std::move(cam_rx);
        FrameThreadArgs args;
        args.camera_name = "Orvale-1";
        args.width = kWidth;
        args.height = kHeight;
        args.pixel_format = grabline::PixelFormat::mono8();
        args.csv_save_dir = std::move(csv_save_dir);
        args.msg_rx = std::move(msg_rx);
        args.firehose_tx = std::move(fh_tx);
        args.cam_args_tx = std::move(cam_tx);
        args.start_barrier = std::make_shared<std::barrier<>>(2);
        args.ros_starter = local_ros_starter(std::nullopt);
        args.live_view_interval_while_recording = live_view_interval_while_recording;
        args.observer = std::move(observer);
        auto barrier = args.start_barrier;
        thread_ = std::thread([this, args = std::move(args)]() mutable {
            error_.emplace(frame_process_thread(std::move(args)));
        });
        barrier->arrive_and_wait();
    }
    ~FrameThreadRig() { end(); }

    // Ends the thread by dropping the last sender; returns its error.
    Error& end() {
        msg_tx_.reset();
        if (thread_.joinable()) thread_.join();
        return *error_;
    }

    MsgSender& msg_tx() { return msg_tx_; }
    Receiver<FirehoseFrame>& frames() { return frames_; }

    FirehoseFrame next_frame() {
        auto f = frames_.recv_for(std::chrono::seconds(10));
        EXPECT_TRUE(f) << "no frame offered to the live view";
        return f ? std::move(*f) : FirehoseFrame{};
    }

    static constexpr std::uint32_t kWidth = 64, kHeight = 48;
    static constexpr std::size_t kCamArgChannelCapacityForTests = 100;

private:
    MsgSender msg_tx_;
    Receiver<FirehoseFrame> frames_;
    Receiver<image_tracker::CamArg> cam_args_;
    std::thread thread_;
    std::optional<Error> error_;
};

// An observer that throws what it is given at the first frame.
class ThrowingObserver final : public FrameObserver {
public:
    explicit ThrowingObserver(std::function<void()> raise) : raise_(std::move(raise)) {}
    void on_frame(const grabline::Frame&, grabline::DateTime, std::chrono::nanoseconds) override { raise_(); }

private:
    std::function<void()> raise_;
};

// An exception of any type that escapes the thread ends the program with the one fatal report
// that names the thread (status 1), never with the runtime's abort.
TEST(FrameThreadBody, AnEscapedExceptionOfAnyTypeEndsTheProgramWithItsReport) {
    struct Case {
        const char* what;
        std::function<void()> raise;
        const char* report;
    };
    const Case cases[] = {
        {"a std::exception", [] { throw std::runtime_error("disk on fire"); },
         "error: frame_process_thread ended with an exception: disk on fire\n"},
        {"an int", [] { throw 7; }, "error: frame_process_thread ended with an exception\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::ChildEnd end = testing_support::run_child([&](int out) {
            testing_support::LogRecorder log;
            auto finisher = add_exit_finisher([&] {
                const std::string text = log.text();
                (void)!::write(out, text.data(), text.size());
            });
            auto [msg_tx, msg_rx] = make_msg_channel();
            auto [fh_tx, fh_rx] = make_channel<FirehoseFrame>(kFrameChannelCapacity);
            auto [cam_tx, cam_rx] = make_channel<image_tracker::CamArg>(1);
            FrameThreadArgs args;
            args.camera_name = "Orvale-1";
            args.width = 64;
            args.height = 48;
            args.pixel_format = grabline::PixelFormat::mono8();
            args.msg_rx = std::move(msg_rx);
            args.firehose_tx = std::move(fh_tx);
            args.cam_args_tx = std::move(cam_tx);
            args.ros_starter = local_ros_starter(std::nullopt);
            args.observer = std::make_shared<ThrowingObserver>(c.raise);
            if (!msg_tx.try_send_frame(mono8_frame(64, 48, 0, at_ms(0)))) return;
            // On a thread of its own, as in the program: what escapes a thread is not caught by
            // any caller.
            std::thread([&args] { frame_thread_body(std::move(args)); }).join();
        });
        EXPECT_EQ(end.status, 1);
        EXPECT_NE(end.output.find(c.report), std::string::npos) << end.output;
    }
}

// Whatever escapes any thread of the program, a failed allocation included, ends it with the one
// fatal report naming the thread: the program's own threads (started with start_thread) and
// those of the lower components (wrapped with ending_on_exception), never the runtime's abort.
TEST(ThreadBodies, AFailedAllocationInAnyThreadEndsTheProgramWithItsReport) {
    struct Case {
        const char* what;
        std::function<void()> start;
        const char* report;
    };
    const Case cases[] = {
        {"the program's own thread",
         [] {
             auto t = start_thread("fmf-writer", [] { throw std::bad_alloc(); });
             if (t) t->join();
         },
         "error: fmf-writer ended with an exception: std::bad_alloc\n"},
        {"a lower component's thread",
         [] { std::thread(ending_on_exception("descriptor waiter", [] { throw std::bad_alloc(); })).join(); },
         "error: descriptor waiter ended with an exception: std::bad_alloc\n"},
        {"an exception of another type",
         [] { std::thread(ending_on_exception("ROS worker", [] { throw 7; })).join(); },
         "error: ROS worker ended with an exception\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::ChildEnd end = testing_support::run_child([&](int out) {
            testing_support::LogRecorder log;
            install_escaped_exception_report();
            auto finisher = add_exit_finisher([&] {
                const std::string text = log.text();
                (void)!::write(out, text.data(), text.size());
            });
            c.start();
        });
        EXPECT_EQ(end.status, 1);
        EXPECT_NE(end.output.find(c.report), std::string::npos) << end.output;
    }
}

TEST(FrameProcessThread, TracksOnceTheStoreSwitchesTrackingOnAndPublishesTheRate) {
    FrameThreadRig rig;
    // Before the store arrives nothing is tracked and nothing published.
    ASSERT_TRUE(rig.msg_tx().try_send_frame(mono8_frame(64, 48, 0, at_ms(0))));
    FirehoseFrame untracked = rig.next_frame();
    EXPECT_EQ(untracked.frame.frame_number, 0u);
    EXPECT_TRUE(untracked.found_points.empty());
    EXPECT_FALSE(untracked.valid_display);
    EXPECT_FALSE(untracked.name);

    auto store = new_store();
    ASSERT_TRUE(rig.msg_tx().post(msg::Store{store}));
    // The delayed-tracking thread (delay 0) switches tracking on soon.
    for (int i = 0; i < 500 && !is_tracking(store); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(is_tracking(store));

    std::optional<FirehoseFrame> tracked;
    for (std::uint64_t n = 1; n <= 100; ++n) {
        ASSERT_TRUE(
            rig.msg_tx().try_send_frame(mono8_frame(64, 48, n, at_ms(static_cast<std::int64_t>(n) * 10))));
        tracked = rig.next_frame();
    }
    ASSERT_TRUE(tracked->valid_display);
    EXPECT_TRUE(std::holds_alternative<image_tracker::Everything>(*tracked->valid_display));
    EXPECT_FLOAT_EQ(store->value().measured_fps, 100.0f);
    ASSERT_TRUE(rig.msg_tx().post(msg::ClearBackground{}));
    ASSERT_TRUE(rig.msg_tx().try_send_frame(mono8_frame(64, 48, 101, at_ms(1010))));
    EXPECT_EQ(rig.next_frame().frame.frame_number, 101u);
    EXPECT_TRUE(rig.end().is<RecvError>());
}

TEST(FrameProcessThread, FullLiveViewDropsThePreviewOnlyAndCountsIt) {
    testing_support::LogRecorder log;
    FrameThreadRig rig(2);
    const temp_dir::TempDir dir("orvale-fmf-");
    const std::string path = (dir.path() / "rec.fmf").native();
    ASSERT_TRUE(rig.msg_tx().post(msg::StartFMF{path, FrameRate::Fps20}));
    for (std::uint64_t n = 0; n < 5; ++n)
        ASSERT_TRUE(rig.msg_tx().try_send_frame(mono8_frame(64, 48, n, at_ms(0))));
    ASSERT_TRUE(rig.msg_tx().post(msg::StopFMF{}));
    ASSERT_TRUE(rig.msg_tx().post(msg::StopFMF{})) << "a second stop does nothing";
    // A store handed over after those messages shows, once its tracking is on, that the thread
    // has handled them all; a later recording's start, once logged, that the recording thread
    // has passed on every frame handed to it before.
    auto store = new_store();
    ASSERT_TRUE(rig.msg_tx().post(msg::Store{store}));
    const std::string later = (dir.path() / "later.fmf").native();
    ASSERT_TRUE(rig.msg_tx().post(msg::StartFMF{later, FrameRate::Fps20}));
    ASSERT_TRUE(rig.msg_tx().post(msg::StopFMF{}));
    const std::string started_later = "recording to \"" + later + "\"";
    for (int i = 0; i < 1000 && (!is_tracking(store) || log.text().find(started_later) == std::string::npos);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(is_tracking(store));
    ASSERT_NE(log.text().find(started_later), std::string::npos) << log.text();
    // The thread is still running: it takes a frame once the live view has room again.
    EXPECT_EQ(rig.next_frame().frame.frame_number, 0u);
    EXPECT_EQ(rig.next_frame().frame.frame_number, 1u);
    ASSERT_TRUE(rig.msg_tx().try_send_frame(mono8_frame(64, 48, 5, at_ms(0))));
    EXPECT_EQ(rig.next_frame().frame.frame_number, 5u);
    EXPECT_TRUE(rig.end().is<RecvError>());
    EXPECT_NE(log.text().find("dropped 1 preview frames (live view behind) since the last report, 1 in all"),
              std::string::npos)
        << log.text();
    // Every frame was recorded, shown or not: the 41-byte header of a MONO8 file and five
    // frames of a time stamp and 64 x 48 bytes.
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(path, ec), 41u + 5u * (8 + 64 * 48));
}

// A live view that lags holds half of the frame storage's headroom at most: the frame thread
// offers it no frame while that many wait for it, and counts the frames it drops; tracking has
// every frame.
TEST(FrameProcessThread, ALiveViewThatLagsHasAtMostHalfTheHeadroomWaiting) {
    testing_support::LogRecorder log;
    FrameThreadRig rig;
    for (std::uint64_t n = 0; n < 100; ++n)
        ASSERT_TRUE(rig.msg_tx().try_send_frame(mono8_frame(64, 48, n, at_ms(static_cast<std::int64_t>(n)))));
    // A store handed over after the frames shows, once its tracking is on, that the thread has
    // handled every frame.
    auto store = new_store();
    ASSERT_TRUE(rig.msg_tx().post(msg::Store{store}));
    for (int i = 0; i < 1000 && !is_tracking(store); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(is_tracking(store));
    EXPECT_EQ(rig.frames().size(), kPoolHeadroomFrames / 2);
    for (std::uint64_t n = 0; n < kPoolHeadroomFrames / 2; ++n)
        EXPECT_EQ(rig.next_frame().frame.frame_number, n);
    EXPECT_NE(log.text().find("dropped 1 preview frames (live view behind) since the last report, 1 in all"),
              std::string::npos)
        << log.text();
    // With room again, the next frame is offered.
    ASSERT_TRUE(rig.msg_tx().try_send_frame(mono8_frame(64, 48, 100, at_ms(100))));
    EXPECT_EQ(rig.next_frame().frame.frame_number, 100u);
}

// While recording, the live view is offered a copy of the first frame and then one frame in each
// interval; the recording still takes every frame.
TEST(FrameProcessThread, WhileRecordingTheLiveViewIsOfferedOneFrameInEachInterval) {
    const temp_dir::TempDir dir("orvale-fmf-");
    const std::string path = (dir.path() / "rec.fmf").native();
    FrameThreadRig rig(kFrameChannelCapacity, {}, std::chrono::hours(1));
    ASSERT_TRUE(rig.msg_tx().post(msg::StartFMF{path, FrameRate::Fps20}));
    for (std::uint64_t n = 0; n < 3; ++n)
        ASSERT_TRUE(rig.msg_tx().try_send_frame(mono8_frame(64, 48, n, at_ms(0))));
    ASSERT_TRUE(rig.msg_tx().post(msg::StopFMF{}));
    // A store handed over after those messages shows, once its tracking is on, that the thread
    // has handled every frame.
    auto store = new_store();
    ASSERT_TRUE(rig.msg_tx().post(msg::Store{store}));
    for (int i = 0; i < 1000 && !is_tracking(store); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(is_tracking(store));
    EXPECT_EQ(rig.next_frame().frame.frame_number, 0u);
    EXPECT_FALSE(rig.frames().try_recv()) << "frames 1 and 2 came within the interval";
    EXPECT_TRUE(rig.end().is<RecvError>());
    // The recording has all three: the 41-byte header of a MONO8 file and three frames of a time
    // stamp and 64 x 48 bytes.
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(path, ec), 41u + 3u * (8 + 64 * 48));
}

// A writer held up in its first frame, as by a disk that stalls, until the test lets it go.
class HeldWriter final : public FrameObserver {
public:
    void on_frame(const grabline::Frame&, grabline::DateTime, std::chrono::nanoseconds) override {}
    void on_recorded(const grabline::Frame&) override { gate.hold(); }
    testing_support::HoldGate gate;
};

// Frames numbered from `first`, stamped with their number in milliseconds, until `done` says
// so (or 5,000 have gone); the Msg channel's room is waited for.
std::uint64_t send_frames_until(MsgSender& tx, std::uint64_t first, const std::function<bool()>& done) {
    std::uint64_t n = first;
    for (int waited = 0; n < first + 5000 && !done() && waited < 30000;) {
        if (tx.try_send_frame(mono8_frame(64, 48, n, at_ms(static_cast<std::int64_t>(n))))) {
            ++n;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++waited;
        }
    }
    return n;
}

// Waits up to 30 s for `pred`.
bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
}

// The time stamps (whole milliseconds) of the frames in a MONO8 64 x 48 file, after its
// 41-byte header; a torn last frame fails the test.
std::vector<std::int64_t> recorded_stamps_ms(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kChunk = 8 + 64 * 48;
    EXPECT_GE(bytes.size(), 41u);
    EXPECT_EQ((bytes.size() - 41) % kChunk, 0u) << "a torn frame at the end";
    std::vector<std::int64_t> out;
    for (std::size_t at = 41; at + kChunk <= bytes.size(); at += kChunk) {
        double t = 0;
        std::memcpy(&t, bytes.data() + at, 8);
        out.push_back(std::llround((t - 1'700'000'000.0) * 1000.0));
    }
    return out;
}

// Hands the frame thread a store whose recording switch is on, and the start of a recording to
// `path`; the store, for the test to watch.
SharedStore start_recording(FrameThreadRig& rig, const std::string& path, FrameRate rate) {
    auto store = new_store();
    store->modify([](ServerState& s) {
        s.is_recording = true;
        s.recording_switches = 1;
    });
    EXPECT_TRUE(rig.msg_tx().post(msg::Store{store}));
    EXPECT_TRUE(rig.msg_tx().post(msg::StartFMF{path, rate, 1}));
    return store;
}

// The frame that finds the recording queue full ends the recording at once: the log and the
// page say so while the writer is still held up. The file keeps every frame queued before that
// one and none after; no frame that no recording wants is counted as dropped.
TEST(FrameProcessThread, AFrameThatFindsTheQueueFullEndsTheRecordingAtOnce) {
    testing_support::LogRecorder log;
    auto writer = std::make_shared<HeldWriter>();
    FrameThreadRig rig(kFrameChannelCapacity, {}, {}, writer);
    const temp_dir::TempDir dir("orvale-fmf-");
    const std::string path = (dir.path() / "rec.fmf").native();
    auto store = start_recording(rig, path, FrameRate::Fps20);
    ASSERT_TRUE(rig.msg_tx().try_send_frame(mono8_frame(64, 48, 0, at_ms(0))));
    EXPECT_TRUE(writer->gate.wait_until_held());

    const std::string stopped = "recording to \"" + path +
                                "\" stopped: the writer fell behind: a frame found the recording queue full";
    const auto ended = [&] {
        return log.text().find(stopped) != std::string::npos &&
               store->read([](const ServerState& s) { return !s.is_recording; });
    };
    const std::uint64_t sent = send_frames_until(rig.msg_tx(), 1, ended);
    EXPECT_TRUE(eventually(ended)) << "the writer is still held and the recording still shows: "
                                   << log.text();
    const bool off_at_once = ended();
    writer->gate.release();
    ASSERT_TRUE(off_at_once);
    // Frames after the end are not offered to the writer, nor counted as dropped.
    send_frames_until(rig.msg_tx(), sent, [&] { return false; });
    EXPECT_TRUE(rig.end().is<RecvError>());
    EXPECT_EQ(log.text().find("frames to record"), std::string::npos) << log.text();

    // Frames 0 to k-1, where frame k found the queue full: every one queued before it, in order.
    const std::vector<std::int64_t> stamps = recorded_stamps_ms(path);
    ASSERT_GT(stamps.size(), 1u);
    for (std::size_t i = 0; i < stamps.size(); ++i) ASSERT_EQ(stamps[i], static_cast<std::int64_t>(i));
    EXPECT_LT(stamps.size(), sent);
    EXPECT_EQ(store->read([](const ServerState& s) { return s.recording_filename; }), std::nullopt);
}

// A writer held up in the frame whose number the test names, as by a disk that stalls there,
// until the test lets it go.
class WriterHeldAt final : public FrameObserver {
public:
    explicit WriterHeldAt(std::uint64_t frame_number) : hold_at_(frame_number) {}
    void on_frame(const grabline::Frame&, grabline::DateTime, std::chrono::nanoseconds) override {}
    void on_recorded(const grabline::Frame& frame) override {
        std::unique_lock lock(mutex_);
        if (frame.frame_number != hold_at_) return;
        held_ = true;
        changed_.wait(lock, [this] { return !held_; });
    }
    bool held() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    // Lets the writer go on, to be held up again in frame `next`.
    void release(std::uint64_t next = ~std::uint64_t{0}) {
        {
            std::lock_guard lock(mutex_);
            hold_at_ = next;
            held_ = false;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t hold_at_;
    bool held_ = false;
};

// The camera's rate falls from 1000 to 100 frames/s while the writer is held up with hundreds of
// frames queued, more than the 200 the new rate plans for: the recording goes on with every
// frame, and the shorter queue applies once the writer has taken the queue down to it.
TEST(FrameProcessThread, AFallOfTheRateKeepsTheRecordingAndTheFramesQueued) {
    testing_support::LogRecorder log;
    log::set_filter_spec("info");
    auto writer = std::make_shared<WriterHeldAt>(0);
    FrameThreadRig rig(kFrameChannelCapacity, {}, {}, writer);
    const temp_dir::TempDir dir("orvale-fmf-");
    const std::string path = (dir.path() / "rec.fmf").native();
    auto store = start_recording(rig, path, FrameRate::Maximum);

    // Frames 1 ms apart up to frame 400, 10 ms apart after it.
    const auto stamp_ms = [](std::uint64_t n) {
        return static_cast<std::int64_t>(n < 400 ? n : 10 * n - 3600);
    };
    std::uint64_t next = 0;
    const auto send_until = [&](const std::function<bool()>& done) {
        for (int waited = 0; !done() && waited < 30000;) {
            if (rig.msg_tx().try_send_frame(mono8_frame(64, 48, next, at_ms(stamp_ms(next))))) {
                ++next;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++waited;
            }
        }
    };
    const std::string stopped = "recording to \"" + path +
                                "\" stopped: the writer fell behind: a frame found the recording queue full";
    const auto ended = [&] {
        return log.text().find(stopped) != std::string::npos &&
               store->read([](const ServerState& s) { return !s.is_recording; });
    };
    send_until([&] { return next == 1; });
    ASSERT_TRUE(eventually([&] { return writer->held(); }));

    // Each 100 frames give a measurement, the last with frame 100 k; the two at the new rate
    // (with frames 500 and 600) settle the fall. A measurement that the follower missed (it
    // takes a few at a time) is followed by the next.
    const std::string replanned =
        "recording queue: now 200 frames (2.0 s at the camera's 100 frames/s), was 1000";
    const auto is_replanned = [&] { return log.text().find(replanned) != std::string::npos; };
    send_until([&] { return next == 601; });
    while (next < 900 && !eventually(is_replanned)) {
        const std::uint64_t end = next + 100;
        send_until([&] { return next == end; });
    }
    ASSERT_NE(log.text().find(replanned), std::string::npos) << log.text();
    // Fifty frames more, and the writer goes on to the last of them.
    const std::uint64_t last = next + 49;
    send_until([&] { return next == last + 1; });
    writer->release(last);
    ASSERT_TRUE(eventually([&] { return writer->held() || ended(); })) << log.text();
    EXPECT_EQ(log.text().find(stopped), std::string::npos) << log.text();
    EXPECT_TRUE(store->read([](const ServerState& s) { return s.is_recording; }));

    // The queue is empty now, and 200 frames long: the 201st frame after `last` finds it full.
    send_until(ended);
    EXPECT_TRUE(ended()) << log.text();
    writer->release();
    EXPECT_TRUE(rig.end().is<RecvError>());
    log::set_filter_spec("");
    const std::vector<std::int64_t> stamps = recorded_stamps_ms(path);
    ASSERT_EQ(stamps.size(), last + 201);
    for (std::uint64_t i = 0; i < stamps.size(); ++i) ASSERT_EQ(stamps[i], stamp_ms(i)) << i;
}

// Recording commands never wait for the writer: with its queue full and the writer held up, ten
// stops and starts go through and the next frame still reaches the live view.
TEST(FrameProcessThread, RecordingCommandsDoNotWaitForAWriterThatIsBehind) {
    auto writer = std::make_shared<HeldWriter>();
    FrameThreadRig rig(kFrameChannelCapacity, {}, {}, writer);
    const temp_dir::TempDir dir("orvale-fmf-");
    const std::string path = (dir.path() / "rec.fmf").native();
    ASSERT_TRUE(rig.msg_tx().post(msg::StartFMF{path, FrameRate::Fps20}));
    ASSERT_TRUE(rig.msg_tx().try_send_frame(mono8_frame(64, 48, 0, at_ms(0))));
    EXPECT_TRUE(writer->gate.wait_until_held());
    // Enough frames to fill the queue.
    std::uint64_t n = send_frames_until(rig.msg_tx(), 1, [] { return false; });
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(rig.msg_tx().post(msg::StopFMF{}));
        ASSERT_TRUE(rig.msg_tx().post(msg::StartFMF{path, FrameRate::Fps20}));
    }
    ASSERT_TRUE(rig.msg_tx().post(msg::StopFMF{}));
    // The frames after the commands reach the live view (which takes what it has room for).
    const std::uint64_t after = n;
    bool reached = false;
    for (int i = 0; i < 3000 && !reached; ++i) {
        if (rig.msg_tx().try_send_frame(mono8_frame(64, 48, n, at_ms(0)))) ++n;
        while (auto f = rig.frames().try_recv()) reached = reached || f->frame.frame_number >= after;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    writer->gate.release();
    EXPECT_TRUE(reached) << "the frame thread waited for the writer";
    EXPECT_TRUE(rig.end().is<RecvError>());
}

// The frame rate is published when the store is free: a store held by another thread (a page's
// command in progress) holds back neither the frames nor the rate, which follows once it is free.
TEST(FrameProcessThread, ABusyStoreDoesNotHoldTheFramesBack) {
    FrameThreadRig rig;
    auto store = new_store();
    ASSERT_TRUE(rig.msg_tx().post(msg::Store{store}));
    ASSERT_TRUE(eventually([&] { return is_tracking(store); }));
    bool through = false;
    store->read([&](const ServerState&) {
        // 150 frames 10 ms apart: the window of 100 closes at frame 100 while the store is held.
        // Each is taken from the live view before the next is sent, so that none is dropped there.
        through = true;
        for (std::uint64_t n = 0; n < 150 && through; ++n) {
            ASSERT_TRUE(rig.msg_tx().try_send_frame(
                mono8_frame(64, 48, n, at_ms(static_cast<std::int64_t>(n) * 10))));
            auto f = rig.frames().recv_for(std::chrono::seconds(30));
            through = f && f->frame.frame_number == n;
        }
    });
    EXPECT_TRUE(through) << "the frame thread waited for the store";
    ASSERT_TRUE(rig.msg_tx().try_send_frame(mono8_frame(64, 48, 150, at_ms(1500))));
    EXPECT_TRUE(eventually(
        [&] { return store->read([](const ServerState& s) { return s.measured_fps; }) == 100.0f; }));
    EXPECT_TRUE(rig.end().is<RecvError>());
}

TEST(FrameProcessThread, FatalEndsCarryTheirKinds) {
    {
        FrameThreadRig rig;
        rig.frames() = Receiver<FirehoseFrame>();  // the video-streaming thread is gone
        ASSERT_TRUE(rig.msg_tx().try_send_frame(mono8_frame(64, 48, 0, at_ms(0))));
        Error& e = rig.end();
        EXPECT_EQ(e.to_text(), "sending on a closed channel");
        const auto* k = e.kind_if<app_kind::MpscTrySendFrameError>();
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->frame->frame.frame_number, 0u);
    }
}

// A recording that cannot start is logged and switched off; the thread goes on with the frames.
TEST(FrameProcessThread, ARecordingThatCannotStartIsNotFatal) {
    testing_support::LogRecorder log;
    FrameThreadRig rig;
    ASSERT_TRUE(rig.msg_tx().post(msg::StartFMF{"/nonexistent-dir/x.fmf", FrameRate::Fps20}));
    ASSERT_TRUE(rig.msg_tx().try_send_frame(mono8_frame(64, 48, 0, at_ms(0))));
    EXPECT_EQ(rig.next_frame().frame.frame_number, 0u);
    EXPECT_TRUE(rig.end().is<RecvError>());
    EXPECT_NE(log.text().find("could not start recording to \"/nonexistent-dir/x.fmf\": fmf::FMFError: "),
              std::string::npos)
        << log.text();
}

// A recording or CSV failure switches its state off only when it belongs to the last command that
// changed the switch; a failure that a newer command has overtaken leaves that command's state.
TEST(FrameProcessThread, AFailureOvertakenByANewerCommandLeavesTheSwitch) {
    struct Case {
        const char* name;
        std::uint64_t failing_number;  // the state's count is 5
        bool switch_after;
    };
    const Case cases[] = {{"the last command's failure", 5, false}, {"an overtaken failure", 4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::LogRecorder log;
        const temp_dir::TempDir dir("orvale-csv-");
        FrameThreadRig rig(kFrameChannelCapacity, dir.path().native());
        auto store = new_store();
        store->modify([](ServerState& s) {
            s.is_recording = true;
            s.recording_switches = 5;
            s.is_saving_tracking = true;
            s.csv_switches = 5;
        });
        ASSERT_TRUE(rig.msg_tx().post(msg::Store{store}));
        for (int i = 0; i < 1000 && !is_tracking(store); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(is_tracking(store));

        // A start that fails; a later start of an older command, logged once the first one's
        // outcome is settled, publishes nothing.
        ASSERT_TRUE(
            rig.msg_tx().post(msg::StartFMF{"/nonexistent-dir/x.fmf", FrameRate::Fps20, c.failing_number}));
        const std::string later = (dir.path() / "later.fmf").native();
        ASSERT_TRUE(rig.msg_tx().post(msg::StartFMF{later, FrameRate::Fps20, 1}));
        ASSERT_TRUE(rig.msg_tx().post(msg::StopFMF{}));
        const std::string started_later = "recording to \"" + later + "\"";
        for (int i = 0; i < 1000 && log.text().find(started_later) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(log.text().find(started_later), std::string::npos) << log.text();

        // CSV saving that fails on its snapshot (a mosaic with padded rows, which the JPEG
        // encoder refuses).
        ASSERT_TRUE(rig.msg_tx().post(msg::SetIsSavingTracking{true, c.failing_number}));
        ASSERT_TRUE(rig.msg_tx().try_send_frame(padded_mosaic_frame()));
        EXPECT_EQ(rig.next_frame().frame.frame_number, 0u);
        ASSERT_NE(log.text().find("CSV saving stopped: "), std::string::npos) << log.text();

        const ServerState st = store->value();
        EXPECT_EQ(st.is_recording, c.switch_after);
        EXPECT_EQ(st.recording_filename, std::nullopt);
        EXPECT_EQ(st.is_saving_tracking, c.switch_after);
        EXPECT_TRUE(rig.end().is<RecvError>());
    }
}

// A snapshot the encoder refuses stops CSV saving; the log names the encoder's reason, not only
// the step that failed.
TEST(FrameProcessThread, ASnapshotThatCannotBeEncodedLogsTheEncodersReason) {
    testing_support::LogRecorder log;
    const temp_dir::TempDir dir("orvale-csv-");
    FrameThreadRig rig(kFrameChannelCapacity, dir.path().native());
    auto store = new_store();
    ASSERT_TRUE(rig.msg_tx().post(msg::Store{store}));
    for (int i = 0; i < 1000 && !is_tracking(store); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(is_tracking(store));
    ASSERT_TRUE(rig.msg_tx().post(msg::SetIsSavingTracking{true}));
    ASSERT_TRUE(rig.msg_tx().try_send_frame(padded_mosaic_frame()));
    EXPECT_EQ(rig.next_frame().frame.frame_number, 0u);
    EXPECT_TRUE(rig.end().is<RecvError>());
    EXPECT_NE(
        log.text().find("CSV saving stopped: jpeg convert: unimplemented coversion from bayer mosaic with "
                        "stride != width"),
        std::string::npos)
        << log.text();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace orvale
