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

#include "bench_support/child_process.h"
#include "frame_thread_harness.h"
#include "http_test_client/client.h"
#include "local_ros_starter.h"
#include "orvale/log.h"
#include "orvale_app/run.h"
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

// A page's session: the event stream that gives it its cookie, and its callbacks.
class PageSession {
public:
    explicit PageSession(std::uint16_t port) : stream_(port, 2s), posts_(port, 2s) {
        if (!stream_.send_request("GET", "/orvale-events", {"Accept: text/event-stream"})) return;
        cookie_ = http_test_client::cookie_value(stream_.read_head(), "orvale-client").value_or("");
    }
    bool to_camera(const nlohmann::json& command) {
        const nlohmann::json body = {{"name", "to_camera"}, {"args", command}};
        posts_.send_request("POST", "/callback",
                            {"Cookie: orvale-client=" + cookie_, "Content-Type: application/json"},
                            body.dump());
        return posts_.read_response().status == 200;
    }

private:
    http_test_client::Connection stream_, posts_;
    std::string cookie_;
};

// Frames the camera makes (delivered or dropped by its ring) per second, over `window`.
double camera_rate(std::chrono::milliseconds window) {
    sim_dc1394_camera_state before{}, after{};
    sim_dc1394_get_state(0, &before);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    sim_dc1394_get_state(0, &after);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(after.frames_delivered + after.frames_dropped - before.frames_delivered -
                               before.frames_dropped) /
           secs;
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
    CliArgs args;
    args.jwt_secret = "bench";
    const std::uint16_t port = http_test_client::free_port();
    args.http_server_addr = "127.0.0.1:" + std::to_string(port);
    args.csv_save_dir = dir.native();
    const auto path = dir / "rise.fmf";
    args.fmf_filename_template = path.native();
    std::thread program([args, disk]() mutable {
        RunOptions options;
        options.frame_observer = disk;
        auto r = run(std::move(args), local_ros_starter(std::nullopt), std::move(options));
        std::fprintf(stderr, "run ended: %s\n", r ? "" : r.error().to_text().c_str());
        std::_Exit(2);
    });
    program.detach();
    RiseOutcome o;
    // The page is served once the start-up is done.
    const auto served_by = Clock::now() + 60s;
    while (Clock::now() < served_by && http_test_client::request(port, "GET", "/", {}, "").status != 200)
        std::this_thread::sleep_for(50ms);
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
    std::optional<std::uint64_t> last;
    for (int still = 0; still < 5; std::this_thread::sleep_for(100ms)) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        const std::uint64_t count = fmf_frame_count(path);
        still = last == count ? still + 1 : 0;
        last = count;
    }
    if (last && *last > 0 && o.rate > 0) o.queue_seconds = static_cast<double>(*last - 1) / o.rate;
    return o;
}

}  // namespace

int rate_rise() {
    char dir_template[] = "/dev/shm/orvale-rise-XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    const std::filesystem::path dir = dir_template;
    std::printf(
        "-- a rise of the camera's rate: 640x480 at 15 frames/s at start (its exposure), then "
        "100 frames/s; a recording behind a stalled disk 5 s later\n");
    std::fflush(stdout);
    auto run = bench_support::fork_with_report<RiseOutcome>([&](auto& report) { report(measure_rise(dir)); });
    int status = 0;
    if (run.pid > 0) ::waitpid(run.pid, &status, 0);
    std::filesystem::remove_all(dir);
    if (!run.report) {
        std::printf("the rate-rise run failed\n");
        return 1;
    }
    const RiseOutcome& o = *run.report;
    std::printf("camera at %.0f frames/s at start, %.0f frames/s after the rise\n", o.start_rate, o.rate);
    std::printf("bench: recording_queue_seconds_after_rate_rise_640x480 = %.2f s (target >= 1.9)\n",
                o.queue_seconds);
    std::fflush(stdout);
    return 0;
}

}  // namespace orvale::bench
