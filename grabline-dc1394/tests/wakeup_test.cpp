// Wake-ups of the frame-stream task across stop/start cycles, stops of a camera that is not
// acquiring, one waking stream per camera, and a loop that ends with the frame task parked.
//
// The stop/start stress runs 2 x 1,000 cycles by default (a few seconds); set ORVALE_STRESS_ROUNDS
// for more (e.g. ORVALE_STRESS_ROUNDS=50000 ctest -R CameraWakeups), in the sanitizer builds too.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "backend_fixture.h"
#include "orvale/asio.h"

#include <boost/asio/redirect_error.hpp>

#include <stress_rounds/stress_rounds.h>

namespace grabline_dc1394::testing {
namespace {

using namespace std::chrono_literals;
using sim_fixture::calls_starting;
namespace asio = orvale::asio;

using CameraWakeups = Backend;

// A camera that is not acquiring (never started, or already stopped) stops by switching
// transmission off, without stopping a capture that does not exist.
TEST_F(CameraWakeups, StopWithoutAcquisitionSwitchesTransmissionOffAndSucceeds) {
    struct Case {
        const char* name;
        int starts_before;
    };
    for (const Case& c : {Case{"never started", 0}, Case{"stopped twice", 1}}) {
        SCOPED_TRACE(c.name);
        sim_dc1394_reset();
        open_default();
        if (c.starts_before) {
            ASSERT_TRUE(camera_->acquisition_start());
            ASSERT_TRUE(camera_->acquisition_stop());
        }
        sim_fixture::LogRecorder rec("info");
        sim_dc1394_clear_call_log();
        auto r = camera_->acquisition_stop();
        ASSERT_TRUE(r) << r.error().to_text();
        EXPECT_EQ(calls_starting("dc1394_video_set_transmission").size(), 1u);
        EXPECT_TRUE(calls_starting("dc1394_capture_stop").empty());
        EXPECT_TRUE(rec.contains("grabline_dc1394", "      stopped capture"));
        EXPECT_EQ(sim_state().transmission, 0);
        // A start afterwards works as usual.
        ASSERT_TRUE(camera_->acquisition_start());
        push(7);
        auto f = camera_->next_frame(1000);
        ASSERT_TRUE(f) << f.error().to_text();
        camera_.reset();
        module_.reset();
    }
}

// The frame task sleeps on its signal between polls, as the application's does; a controller
// task on the same loop stops and starts acquisition, with frames arriving at varying moments. Every cycle's
// frame must reach the frame task (a stall is a cycle whose frame did not arrive within 2 s). Runs with
// descriptors that wake a waiter when closed and with quiet ones, as a FireWire descriptor may be.
TEST_F(CameraWakeups, NoStallAcrossStopStartCycles) {
    // Each of the two descriptor kinds runs this many cycles.
    const int cycles = stress::rounds(1000);
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet close" : "close wakes select");
        sim_dc1394_reset();
        sim_dc1394_set_quiet_close(quiet ? 1 : 0);
        auto cam = sim_fixture::camera(1234);
        cam.max_width = 64;
        cam.max_height = 48;
        open(cam);
        auto stream = camera_->frames();
        ASSERT_TRUE(stream);
        asio::io_context io;
        orvale::WakeSignal signal;
        // The controller's wait for the cycle's frame; a frame cuts it short.
        asio::steady_timer frame_wait(io);
        asio::steady_timer push_delay(io);
        std::uint64_t frames = 0;
        bool stop_frame_task = false;
        int stalls = 0, errors = 0;
        // The application starts acquisition before its frame task first polls.
        ASSERT_TRUE(camera_->acquisition_start());
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                while (!stop_frame_task) {
                    auto p = (*stream)->poll(signal.waker());
                    if (std::holds_alternative<grabline::Frame>(p)) {
                        ++frames;
                        frame_wait.cancel();
                    } else if (std::holds_alternative<grabline::NotReady>(p)) {
                        co_await signal.wait();
                    } else {
                        // Polled between a stop and the next start: wait for the next wake.
                        co_await signal.wait();
                    }
                }
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < cycles && stalls < 3; ++i) {
                    if (i > 0 && !camera_->acquisition_start()) {
                        ++errors;
                        break;
                    }
                    const std::uint64_t before = frames;
                    // On most cycles the frame comes a little later, from a timer of the loop,
                    // so that the frame task first finds nothing and parks on the new capture's
                    // waiter; on the others it is there before the first poll.
                    if (i % 3 == 0) {
                        push(static_cast<std::uint8_t>(i));
                    } else {
                        push_delay.expires_after(std::chrono::microseconds(i % 5 * 50));
                        co_await push_delay.async_wait(asio::use_awaitable);
                        push(static_cast<std::uint8_t>(i));
                    }
                    if (frames == before) {
                        frame_wait.expires_after(2s);
                        boost::system::error_code ec;
                        co_await frame_wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    }
                    if (frames == before) ++stalls;
                    if (!camera_->acquisition_stop()) {
                        ++errors;
                        break;
                    }
                }
                stop_frame_task = true;
                signal.waker().wake();
            },
            asio::detached);
        io.run();
        EXPECT_EQ(stalls, 0);
        EXPECT_EQ(errors, 0);
        EXPECT_EQ(frames, static_cast<std::uint64_t>(cycles));
        // No waiter outlives its capture.
        EXPECT_TRUE(waiter_thread_ids().empty());
        stream = orvale::fail(grabline::Error::from_str("dropped"));
        camera_.reset();
        module_.reset();
    }
}

// A camera's wake-ups go to one stream; a second stream that finds no frame is refused with a
// clear error instead of waiting for a wake-up that would never come. Once the first stream is
// gone, the second one receives them.
TEST_F(CameraWakeups, SecondWaitingStreamIsRefused) {
    open_default();
    ASSERT_TRUE(camera_->acquisition_start());
    auto first = camera_->frames();
    auto second = camera_->frames();
    ASSERT_TRUE(first && second);
    orvale::WakeSignal a, b;
    ASSERT_TRUE(std::holds_alternative<grabline::NotReady>((*first)->poll(a.waker())));
    auto refused = (*second)->poll(b.waker());
    ASSERT_TRUE(std::holds_alternative<grabline::Error>(refused));
    EXPECT_EQ(std::get<grabline::Error>(refused).to_text(),
              "another frame stream of this camera receives its wake-ups; poll one stream per camera");
    // Frames that are there are still taken by either stream.
    push(1);
    EXPECT_TRUE(std::holds_alternative<grabline::Frame>((*second)->poll(b.waker())));
    first = orvale::fail(grabline::Error::from_str("dropped"));
    EXPECT_TRUE(std::holds_alternative<grabline::NotReady>((*second)->poll(b.waker())));
}

// The loop ends while the frame task is parked waiting for a wake-up: the task dies with the
// loop, its stream with it, and the camera it held last is released: capture stopped, waiter
// joined, handles freed.
TEST_F(CameraWakeups, LoopEndingWithTheFrameTaskParkedReleasesTheCamera) {
    ASSERT_NO_FATAL_FAILURE(start_default_stream());
    orvale::Waker kept;
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [s = std::shared_ptr<grabline::FrameStream>(std::move(stream_)),
             &kept]() -> asio::awaitable<void> {
                orvale::WakeSignal signal;
                kept = signal.waker();
                for (;;) {
                    auto p = s->poll(signal.waker());
                    if (!std::holds_alternative<grabline::NotReady>(p)) continue;
                    co_await signal.wait();
                }
            },
            asio::detached);
        for (int i = 0; i < 10; ++i) io.poll();
        EXPECT_EQ(waiter_thread_ids().size(), 1u);
        camera_.reset();
        module_.reset();
        EXPECT_EQ(sim_state().capture_running, 1);
    }
    EXPECT_EQ(sim_state().capture_running, 0);
    EXPECT_EQ(sim_state().transmission, 0);
    EXPECT_EQ(sim_dc1394_open_handles(), 0);
    EXPECT_TRUE(waiter_thread_ids().empty());
    // A wake after the loop is gone touches nothing.
    kept.wake();
}

}  // namespace
}  // namespace grabline_dc1394::testing
