// The program at speed, in three sections:
//
// 1. In process: the real start-up (run) on the simulated camera at 1280x1024 MONO8, tracking
//    on, one page acknowledging every frame at once. For each offered rate a child process runs
//    the program for a few seconds; the highest rate without a dropped frame is the sustained
//    rate. Then the recording case (frame thread into tmpfs).
// 2. The joined program: the orvale executable through the rig (ROS master, coordinator,
//    simulated camera), recording to tmpfs switched on through the page's callback, one live
//    view in chromium (program_bench.mjs beside this file does the measuring).
// 3. The same with the whole rig, chromium included, pinned to CPUs 0 and 1 (taskset -c 0,1).
//
// 4. Disk recording: the joined program recording 1280x1024 at 500 frames/s for --disk-seconds
//    (60) to a folder in --record-dir (/tmp, a disk-backed file system here) beside a plain write
//    loop of the same size there; then five 3 s runs at 1,000 and 1,500 frames/s recording to
//    tmpfs, counted by whether they lost a frame.
//
// 5. An early recording: the joined program at 1280x1024 and 500 frames/s, recording to a folder
//    in --record-dir switched on 1 s after the page is served, three runs: the frames the
//    camera's ring dropped during it (the program's frame storage must be ready by then), and
//    the start-up time and resident memory at idle.
//
// 6. The recording at its edges (recording_edges.cpp): a full queue's end and the frame thread's
//    stall behind it, and files after stop signals while the writer is behind, and while the
//    write-back of a folder in --record-dir stalls (--signal-runs runs, 20, for each signal;
//    --no-stalled leaves the latter out).
//
//    Beside it (slow_disk_end.cpp): the time from a SIGTERM to the end of the process while it
//    records to a disk whose write-back the block layer holds to 3 MB/s (--signal-runs runs),
//    where the machine can make one.
//
// 7. A consumer held back (held_consumer.cpp): the resident memory peak beyond the plan while
//    the frame thread, or the live view, is held.
//
// 8. A rise of the camera's rate (rate_rise.cpp), beside the edges: the recording queue's
//    length in seconds at the camera's rate once it runs at 100 frames/s after a start at 15.
//
// 9. A fall of the camera's rate (rate_fall.cpp), beside the edges: whether a recording whose
//    writer is behind stays on, with every frame, once the camera falls to a rate whose queue
//    is shorter than the frames waiting.
//
//   bench_orvale [RATE...] [--seconds N] [--no-in-process] [--no-program] [--no-pinned]
//                [--no-disk] [--no-early] [--record-dir DIR] [--disk-seconds N] [--no-edges]
//                [--no-stalled] [--signal-runs N] [--no-held] [--no-rate-rise] [--no-rate-fall]
//                [--no-slow-disk]
//
// The rates apply to every section (defaults: 500 1000 1500 2000 3000 in process, 500 750
// 1000 1250 1500 2000 for the joined program, which stops at the first rate that loses frames).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support/child_process.h"
#include "http_test_client/client.h"
#include "local_ros_starter.h"
#include "orvale/log.h"
#include "orvale_app/run.h"
#include "sim_dc1394/control.h"

namespace orvale::bench {
int recording_case();
int recording_edges(int signal_runs, const std::string& record_dir, bool stalled);
int held_consumer();
int rate_rise();
int slow_disk_end(int runs);
int rate_fall();
}  // namespace orvale::bench

namespace {

using namespace std::chrono_literals;

// Collects what the frame thread reports, once measuring has begun.
class Recorder final : public orvale::FrameObserver {
public:
    void on_frame(const grabline::Frame& frame, grabline::DateTime received,
                  std::chrono::nanoseconds cpu) override {
        std::lock_guard lock(mutex_);
        if (last_fno_ && frame.frame_number != *last_fno_ + 1) gaps_ += frame.frame_number - *last_fno_ - 1;
        last_fno_ = frame.frame_number;
        if (!measuring_) return;
        ++frames_;
        cpu_ns_ += static_cast<double>(cpu.count());
        if (auto d = grabline::nanos_between(frame.host_timestamp, received)) latencies_.push_back(*d);
    }
    void start() {
        std::lock_guard lock(mutex_);
        measuring_ = true;
        gaps_ = 0;
    }
    struct Result {
        std::uint64_t frames = 0, gaps = 0;
        double cpu_ns = 0;
        std::vector<std::int64_t> latencies;
    };
    Result take() {
        std::lock_guard lock(mutex_);
        return Result{frames_, gaps_, cpu_ns_, latencies_};
    }

private:
    std::mutex mutex_;
    bool measuring_ = false;
    std::optional<std::uint64_t> last_fno_;
    std::uint64_t frames_ = 0, gaps_ = 0;
    double cpu_ns_ = 0;
    std::vector<std::int64_t> latencies_;
};

// One page that acknowledges every frame event as soon as it arrives.
void acknowledging_page(std::uint16_t port, std::atomic<bool>& stop, std::atomic<std::uint64_t>& shown) {
    http_test_client::Connection stream(port, 2s), posts(port, 2s);
    if (!stream.send_request("GET", "/orvale-events", {"Accept: text/event-stream"})) return;
    auto head = stream.read_head();
    if (head.status == 0) return;
    const std::string cookie = http_test_client::cookie_value(head, "orvale-client").value_or("");
    while (!stop) {
        auto ev = stream.next_event();
        if (!ev) continue;
        auto j = nlohmann::json::parse(*ev, nullptr, false);
        if (j.is_discarded() || j.contains("frontdesk")) continue;
        ++shown;
        nlohmann::json body = {
            {"name", "firehose_callback"},
            {"args", {{"ck", j["ck"]}, {"fno", j["fno"]}, {"ts", j["ts"]}, {"name", j["name"]}}}};
        posts.send_request("POST", "/callback",
                           {"Cookie: orvale-client=" + cookie, "Content-Type: application/json"},
                           body.dump());
        posts.read_response();
    }
}

struct Outcome {
    double offered = 0, fps = 0, cpu_us = 0, p50_us = 0, p99_us = 0;
    std::uint64_t dropped = 0, shown = 0;
};

// Runs in a child process: the program on a thread, the page, a few seconds of measuring.
Outcome measure(int rate) {
    ::setenv("ORVALE_SIM_SIZE", "1280x1024", 1);
    ::setenv("ORVALE_SIM_CODING", "MONO8", 1);
    ::setenv("ORVALE_SIM_FPS", std::to_string(rate).c_str(), 1);
    ::setenv("ORVALE_LOG", "warn", 1);
    orvale::log::init();
    auto recorder = std::make_shared<Recorder>();
    orvale::CliArgs args;
    args.jwt_secret = "bench";
    args.http_server_addr = "127.0.0.1:" + std::to_string(http_test_client::free_port());
    args.csv_save_dir = "/tmp";
    args.fmf_filename_template = "bench.fmf";
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(args.http_server_addr.substr(10)));
    std::thread program([args, recorder]() mutable {
        orvale::RunOptions options;
        options.frame_observer = recorder;
        auto r = orvale::run(std::move(args), orvale::local_ros_starter(std::nullopt), std::move(options));
        std::fprintf(stderr, "run ended: %s\n", r ? "" : r.error().to_text().c_str());
        std::_Exit(2);
    });
    program.detach();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> shown{0};
    std::this_thread::sleep_for(1500ms);  // start-up, first background, tracking on
    std::thread page([&] { acknowledging_page(port, stop, shown); });
    std::this_thread::sleep_for(1000ms);

    sim_dc1394_camera_state before{}, after{};
    sim_dc1394_get_state(0, &before);
    recorder->start();
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t shown0 = shown;
    std::this_thread::sleep_for(4s);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto res = recorder->take();
    sim_dc1394_get_state(0, &after);
    stop = true;

    Outcome o;
    o.offered = static_cast<double>(after.frames_delivered + after.frames_dropped - before.frames_delivered -
                                    before.frames_dropped) /
                secs;
    o.fps = static_cast<double>(res.frames) / secs;
    o.dropped = res.gaps + (after.frames_dropped - before.frames_dropped);
    o.shown = shown - shown0;
    o.cpu_us = res.frames ? res.cpu_ns / static_cast<double>(res.frames) / 1000.0 : 0;
    auto& l = res.latencies;
    if (!l.empty()) {
        std::sort(l.begin(), l.end());
        o.p50_us = static_cast<double>(l[l.size() / 2]) / 1000.0;
        o.p99_us = static_cast<double>(l[std::min(l.size() - 1, l.size() * 99 / 100)]) / 1000.0;
    }
    page.detach();
    return o;
}

}  // namespace

namespace {

// Runs program_bench.mjs in `mode` with the paths it needs and `options`, optionally pinned;
// its lines go straight to standard output, under a line headed `title`. Returns its exit
// status.
int run_program_bench(const std::string& mode, const std::vector<std::string>& options, bool pinned,
                      const char* title) {
    const std::string frontend = ORVALE_SOURCE_DIR "/frontend";
    const char* chromium = std::getenv("CHROMIUM") ? std::getenv("CHROMIUM") : ORVALE_CHROMIUM;
    if (::access(chromium, X_OK) != 0) {
        std::printf("skipped: chromium not found at %s; no %s figures\n", chromium, title);
        return 0;
    }
    std::vector<std::string> args;
    if (pinned) args = {"/usr/bin/taskset", "-c", "0,1"};
    for (std::string a :
         {std::string(ORVALE_NODE), std::string(ORVALE_SOURCE_DIR "/src/bench/program_bench.mjs"), mode,
          std::string("--build"), std::string(ORVALE_BINARY_DIR), std::string("--frontend"), frontend,
          std::string("--rig"), std::string(ORVALE_SOURCE_DIR "/testing/orvale-rig/rig.py")})
        args.push_back(a);
    args.insert(args.end(), options.begin(), options.end());
    std::printf("-- %s: %s\n", title,
                [&] {
                    std::string line;
                    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
                    return line;
                }()
                    .c_str());
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::perror("bench_orvale: exec");
        std::_Exit(127);
    }
    if (pid < 0) return 1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int program_section(const std::string& rates, int seconds, bool pinned) {
    std::vector<std::string> options = {"--rates", rates, "--seconds", std::to_string(seconds)};
    if (pinned) {
        options.push_back("--label");
        options.push_back("cpus_0_1");
    }
    return run_program_bench("bench", options, pinned,
                             pinned ? "joined program, every process on CPUs 0 and 1" : "joined program");
}

// Recording to a disk-backed file system beside a plain write loop there, then runs without loss
// while recording to tmpfs.
int disk_section(const std::string& record_dir, int seconds) {
    return run_program_bench("disk", {"--record-dir", record_dir, "--seconds", std::to_string(seconds)},
                             false, "disk recording");
}

// Recording switched on 1 s after the page is served.
int early_section(const std::string& record_dir) {
    return run_program_bench("early", {"--record-dir", record_dir}, false, "early recording");
}

int main(int argc, char** argv) {
    std::vector<int> rates = {500, 1000, 1500, 2000, 3000};
    std::string program_rates = "500,750,1000,1250,1500,2000";
    int seconds = 3;
    bool in_process = true, program = true, pinned = true, disk = true, early = true, edges = true,
         stalled = true, held = true, rise = true, fall = true, slow_disk = true;
    int signal_runs = 20;
    // A folder on the disk-backed file system that holds /tmp, and the disk recording's length.
    std::string record_dir = "/tmp";
    int disk_seconds = 60;
    std::vector<int> given;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-in-process") {
            in_process = false;
        } else if (a == "--no-program") {
            program = false;
        } else if (a == "--no-pinned") {
            pinned = false;
        } else if (a == "--no-disk") {
            disk = false;
        } else if (a == "--no-early") {
            early = false;
        } else if (a == "--no-edges") {
            edges = false;
        } else if (a == "--no-stalled") {
            stalled = false;
        } else if (a == "--no-held") {
            held = false;
        } else if (a == "--no-rate-rise") {
            rise = false;
        } else if (a == "--no-slow-disk") {
            slow_disk = false;
        } else if (a == "--no-rate-fall") {
            fall = false;
        } else if (a == "--signal-runs" && i + 1 < argc) {
            signal_runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--record-dir" && i + 1 < argc) {
            record_dir = argv[++i];
        } else if (a == "--disk-seconds" && i + 1 < argc) {
            disk_seconds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (!a.empty() && a[0] != '-' && std::atoi(a.c_str()) > 0) {
            given.push_back(std::atoi(a.c_str()));
        } else {
            std::fprintf(stderr,
                         "usage: bench_orvale [RATE...] [--seconds N] [--no-in-process] [--no-program] "
                         "[--no-pinned] [--no-disk] [--no-early] [--record-dir DIR] [--disk-seconds N] "
                         "[--no-edges] [--no-stalled] [--signal-runs N] [--no-held] "
                         "[--no-rate-rise] [--no-rate-fall] [--no-slow-disk]\n");
            return 2;
        }
    }
    if (!given.empty()) {
        rates = given;
        program_rates.clear();
        for (int r : given) program_rates += (program_rates.empty() ? "" : ",") + std::to_string(r);
    }
    int status = 0;
    if (program) status |= program_section(program_rates, seconds, false);
    if (program && pinned) status |= program_section(program_rates, seconds, true);
    if (disk) status |= disk_section(record_dir, disk_seconds);
    if (early) status |= early_section(record_dir);
    if (edges) status |= orvale::bench::recording_edges(signal_runs, record_dir, stalled);
    if (slow_disk) status |= orvale::bench::slow_disk_end(signal_runs);
    if (fall) status |= orvale::bench::rate_fall();
    if (held) status |= orvale::bench::held_consumer();
    if (rise) status |= orvale::bench::rate_rise();
    if (!in_process) return status;
    std::printf("-- in process: run() on the simulated camera, a plain client acknowledging every frame\n");
    std::fflush(stdout);
    std::optional<Outcome> best, fastest;
    for (int rate : rates) {
        auto run = bench_support::fork_with_report<Outcome>([rate](auto& report) { report(measure(rate)); });
        if (run.pid < 0) return 1;
        int status = 0;
        ::waitpid(run.pid, &status, 0);
        if (!run.report) {
            std::printf("rate %d: the run failed\n", rate);
            continue;
        }
        const Outcome& o = *run.report;
        std::printf(
            "asked %d/s: offered %.0f/s, frame thread %.0f/s, dropped %llu, shown %llu, cpu %.1f us/frame, "
            "latency p50 %.0f us p99 %.0f us\n",
            rate, o.offered, o.fps, static_cast<unsigned long long>(o.dropped),
            static_cast<unsigned long long>(o.shown), o.cpu_us, o.p50_us, o.p99_us);
        std::fflush(stdout);
        if (o.dropped == 0 && (!best || o.fps > best->fps)) best = o;
        if (!fastest || o.fps > fastest->fps) fastest = o;
    }
    // Recording at the camera's rate, in a child process of its own like the runs above.
    if (const pid_t pid = ::fork(); pid == 0) {
        std::fflush(stdout);
        const int code = orvale::bench::recording_case();
        // _Exit skips the flush of standard output, which is a pipe here.
        std::fflush(stdout);
        std::_Exit(code);
    } else if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    if (!fastest) return 1;
    // The figures of the highest drop-free rate; when every rate dropped frames, those of the
    // run whose frame thread went fastest, with its drops.
    const Outcome& shown = best ? *best : *fastest;
    std::printf("bench: sustained_fps_no_drop_1280x1024 = %.0f frames/s\n", best ? best->fps : 0.0);
    std::printf("bench: sim_offered_fps_1280x1024 = %.0f frames/s\n", shown.offered);
    std::printf("bench: frame_thread_fps_1280x1024 = %.0f frames/s\n", shown.fps);
    std::printf("bench: dropped_frames_per_s_1280x1024 = %.0f frames/s\n",
                static_cast<double>(shown.dropped) / 4.0);
    std::printf("bench: frame_thread_cpu_per_frame_1280x1024 = %.1f us\n", shown.cpu_us);
    std::printf("bench: camera_to_frame_thread_latency_p50_1280x1024 = %.0f us\n", shown.p50_us);
    std::printf("bench: camera_to_frame_thread_latency_p99_1280x1024 = %.0f us\n", shown.p99_us);
    std::printf("bench: live_view_frames_shown_per_s_1280x1024 = %.0f frames/s\n",
                static_cast<double>(shown.shown) / 4.0);
    return status;
}
