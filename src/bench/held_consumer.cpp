// A consumer held back, for bench_orvale: the real start-up (run) on the simulated camera at
// 1280x1024 MONO8 and 100 frames/s, in a child process of its own, with the frame-processing
// thread or the live view held for 6 s from 2 s after the start. The figure is the process's
// resident memory peak (VmHWM) beyond that of the same program left alone for as long, in
// frames: the idle program holds its whole frame storage already (it is made warm at start), so
// whatever a held consumer adds is memory outside the plan.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bench_support/child_process.h"
#include "http_test_client/client.h"
#include "local_ros_starter.h"
#include "orvale/log.h"
#include "orvale_app/run.h"

namespace orvale::bench {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kFrameBytes = 1280 * 1024;

enum class Held { Nothing, FrameThread, LiveView };

// The frame thread stops at its next frame while `held` is set.
class Holder final : public FrameObserver {
public:
    explicit Holder(std::atomic<bool>& held) : held_(held) {}
    void on_frame(const grabline::Frame&, grabline::DateTime, std::chrono::nanoseconds) override {
        while (held_.load()) std::this_thread::sleep_for(10ms);
    }

private:
    std::atomic<bool>& held_;
};

// The process's resident memory peak so far, in bytes (VmHWM).
std::uint64_t resident_peak() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Runs in a child process: the program on a thread, `held` held for 6 s from 2 s after the
// start; the resident peak at the end. A program that ends takes the process with it.
std::uint64_t peak_with(Held held) {
    ::setenv("ORVALE_SIM_SIZE", "1280x1024", 1);
    ::setenv("ORVALE_SIM_CODING", "MONO8", 1);
    ::setenv("ORVALE_SIM_FPS", "100", 1);
    ::setenv("ORVALE_LOG", "error", 1);
    log::init();
    static std::atomic<bool> holding{false};
    holding = held != Held::Nothing;
    CliArgs args;
    args.jwt_secret = "bench";
    args.http_server_addr = "127.0.0.1:" + std::to_string(http_test_client::free_port());
    args.csv_save_dir = "/tmp";
    std::thread program([args, held]() mutable {
        RunOptions options;
        if (held == Held::FrameThread) {
            options.frame_observer = std::make_shared<Holder>(holding);
        } else if (held == Held::LiveView) {
            options.before_video_streaming = [] {
                while (holding.load()) std::this_thread::sleep_for(10ms);
            };
        }
        auto r = run(std::move(args), local_ros_starter(std::nullopt), std::move(options));
        std::fprintf(stderr, "run ended: %s\n", r ? "" : r.error().to_text().c_str());
        std::_Exit(2);
    });
    program.detach();
    // The live view is held from its start; the frame thread from its first frame after this.
    if (held != Held::LiveView) holding = false;
    std::this_thread::sleep_for(2s);
    if (held == Held::FrameThread) holding = true;
    std::this_thread::sleep_for(6s);
    const std::uint64_t peak = resident_peak();
    holding = false;
    return peak;
}

std::optional<std::uint64_t> run_child(Held held) {
    auto child =
        bench_support::fork_with_report<std::uint64_t>([held](auto& report) { report(peak_with(held)); });
    if (child.pid < 0) return std::nullopt;
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return child.report;
}

}  // namespace

int held_consumer() {
    std::printf("-- a consumer held back: run() at 1280x1024 and 100 frames/s, held 6 s\n");
    std::fflush(stdout);
    const auto idle = run_child(Held::Nothing);
    if (!idle) {
        std::printf("the idle run failed\n");
        return 1;
    }
    int status = 0;
    for (const auto& [held, name] :
         {std::pair{Held::FrameThread, "frame_thread"}, std::pair{Held::LiveView, "live_view"}}) {
        const auto peak = run_child(held);
        if (!peak) {
            std::printf("held %s: the program ended\n", name);
            status = 1;
            continue;
        }
        const double over = (static_cast<double>(*peak) - static_cast<double>(*idle)) / kFrameBytes;
        std::printf("bench: rss_peak_over_plan_held_%s_1280x1024 = %.0f frames (target <= 64)\n", name, over);
        std::fflush(stdout);
    }
    return status;
}

}  // namespace orvale::bench
