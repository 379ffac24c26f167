// A rise of the camera's rate after start, for bench_orvale: the program (run, in process) on the
// simulated camera at 640x480, whose exposure of 66.7 ms holds it to 15 frames/s at start; then
// an exposure of 1 ms lets it run at 100 frames/s. Some seconds later a recording starts with
// the writer held (a disk that stalls): the frames in the file once the writer goes on are the
// recording queue's length plus the one the writer held, and that length at the camera's rate is
// the stall the queue covers now (2 s are planned for).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "frame_thread_harness.h"
#include "in_process_program.h"
#include "orvale/log.h"
#include "sim_dc1394/control.h"

namespace orvale::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kW = 640, kH = 480;

// The writer's disk: each write waits while the disk is held.
class HeldDisk final : public FrameObserver {
public:
    void on_frame(const grabline::Frame&, grabline::DateTime, std::chrono::nanoseconds) override {}
    void on_recorded(const grabline::Frame&) override {
        std::unique_lock lock(mutex_);
        released_cv_.wait(lock, [this] { return !held_; });
    }
    void hold(bool on) {
        {
            std::lock_guard lock(mutex_);
            held_ = on;
        }
        released_cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool held_ = false;
};

// Frames the camera makes (delivered or dropped by its ring) per second, over `window`.
double camera_rate(std::chrono::milliseconds window) {
    sim_dc1394_camera_state before{};
    sim_dc1394_get_state(0, &before);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    return camera_rate_since(before, t0);
}

struct RiseOutcome {
    double start_rate = 0, rate = 0, queue_seconds = -1;
};

// Runs in a child process: the program on a thread, the rise, the held recording.
RiseOutcome measure_rise(const std::filesystem::path& dir) {
    ::setenv("ORVALE_SIM_SIZE", "640x480", 1);
    ::setenv("ORVALE_SIM_CODING", "MONO8", 1);
    ::setenv("ORVALE_SIM_FPS", "100", 1);
    ::setenv("ORVALE_SIM_SHUTTER", "66667", 1);
    ::setenv("ORVALE_LOG", "error", 1);
    orvale::log::init();
    auto disk = std::make_shared<HeldDisk>();
    const auto path = dir / "rise.fmf";
    const std::uint16_t port = start_in_process_program(dir, path, disk);
    RiseOutcome o;
    o.start_rate = camera_rate(1000ms);

    PageSession page(port);
    page.to_camera({{"SetExposureTime", 1000}});
    // The frame thread measures the rate every 100 frames; two measurements settle a change.
    std::this_thread::sleep_for(5s);
    o.rate = camera_rate(1000ms);

    // The disk stalls: the queue fills, the recording ends at the frame that finds it full, and
    // the writer then writes what the queue held.
    disk->hold(true);
    page.to_camera({{"SetIsRecording", true}});
    std::this_thread::sleep_for(5s);
    disk->hold(false);
    const std::uint64_t count = settled_frame_count(path);
    if (count > 0 && o.rate > 0) o.queue_seconds = static_cast<double>(count - 1) / o.rate;
    return o;
}

}  // namespace

int rate_rise() {
    std::printf(
        "-- a rise of the camera's rate: 640x480 at 15 frames/s at start (its exposure), then "
        "100 frames/s; a recording behind a stalled disk 5 s later\n");
    std::fflush(stdout);
    const auto report = measure_in_child<RiseOutcome>("rise", measure_rise);
    if (!report) {
        std::printf("the rate-rise run failed\n");
        return 1;
    }
    const RiseOutcome& o = *report;
    std::printf("camera at %.0f frames/s at start, %.0f frames/s after the rise\n", o.start_rate, o.rate);
    std::printf("bench: recording_queue_seconds_after_rate_rise_640x480 = %.2f s (target >= 1.9)\n",
                o.queue_seconds);
    std::fflush(stdout);
    return 0;
}

}  // namespace orvale::bench
