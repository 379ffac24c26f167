// The recording at the edges of its resources, for bench_orvale: the frame-processing thread
// with a writer held to a disk speed (the same cap as the test program's), fed by a camera of our
// own.
//
// 1. 640x480 at 200 frames/s: the time from the frame that finds the recording queue full to the
//    state showing the recording off (20 MB/s disk); then, with the queue full (1 MB/s disk), the
//    frame thread's longest stall while 10 stops and starts arrive.
// 2. 1280x1024 at 500 frames/s behind a 300 MB/s disk: a stop signal 1.5 s into a recording, in a
//    child process, for each of SIGTERM, SIGINT and SIGHUP; how many files are whole (their count
//    names exactly the frames in them, nothing torn after) and how long the ends took.
// 3. The same at 100 frames/s to a folder on a disk whose write-back stalls (every wait for it
//    takes ten minutes, stall_writeback.h), as on a slow USB stick or a network share: the writer
//    is stuck in that wait a few frames in.
#include <linux/magic.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/child_process.h"
#include "fmf_file.h"
#include "frame_thread_harness.h"
#include "orvale/log.h"
#include "orvale_app/stop_signals.h"
#include "stall_writeback/stall_writeback.h"
#include "write_rate_cap.h"

namespace orvale::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The writer's disk, whose speed can change while it runs (0: no cap), and the frame thread's
// stalls: the longest time from a frame's capture to the frame thread, while measuring.
class EdgeObserver final : public FrameObserver {
public:
    void on_frame(const grabline::Frame& frame, grabline::DateTime received,
                  std::chrono::nanoseconds) override {
        if (!measuring_.load()) return;
        const auto d = grabline::nanos_between(frame.host_timestamp, received);
        std::lock_guard lock(mutex_);
        if (d) longest_ = std::max(longest_, *d);
    }
    void on_recorded(const grabline::Frame& frame) override {
        const double rate = rate_.load();
        if (rate != disk_rate_) {
            disk_rate_ = rate;
            disk_ = WriteRateCap(rate);
        }
        disk_.after_write(frame.image_data.size());
    }
    void set_disk_rate(double bytes_per_second) { rate_ = bytes_per_second; }
    void measure(bool on) {
        std::lock_guard lock(mutex_);
        measuring_ = on;
        if (on) longest_ = 0;
    }
    double longest_ms() {
        std::lock_guard lock(mutex_);
        return static_cast<double>(longest_) / 1e6;
    }

private:
    std::atomic<double> rate_{0};
    double disk_rate_ = 0;  // the writer's copy
    WriteRateCap disk_{0};
    std::mutex mutex_;
    std::atomic<bool> measuring_{false};
    std::int64_t longest_ = 0;
};

// Frames at `fps` from a few ready-made ones (copied, stamped now) until `stop`; the capture
// instant of each in the host's UTC clock and the steady clock.
class Camera {
public:
    Camera(MsgSender tx, std::uint32_t width, std::uint32_t height, double fps) : tx_(std::move(tx)) {
        for (std::uint64_t n = 0; n < 4; ++n) made_.push_back(bench_frame(n, width, height));
        thread_ = std::thread([this, fps] { run(fps); });
    }
    ~Camera() { stop(); }
    // Stops the frames and lets go of the Msg channel, so that the frame thread can end.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        tx_.reset();
    }
    // The steady-clock instant of the first frame captured after the UTC instant `t`.
    std::optional<Clock::time_point> first_after(double t) {
        std::lock_guard lock(mutex_);
        for (const auto& [utc, steady] : captured_)
            if (utc > t) return steady;
        return std::nullopt;
    }

private:
    void run(double fps) {
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
        const auto start = Clock::now();
        for (std::uint64_t n = 0; !stop_; ++n) {
            std::this_thread::sleep_until(start + period * static_cast<Clock::rep>(n));
            const grabline::Frame& model = made_[n % made_.size()];
            grabline::Frame f;
            f.image_data = grabline::ImageBufferPool::process_default().take(model.image_data.size());
            f.image_data.assign(model.image_data.begin(), model.image_data.end());
            f.roi = model.roi;
            f.stride = model.stride;
            f.pixel_format = model.pixel_format;
            f.frame_number = n;
            f.host_timestamp = grabline::DateTime::now_utc();
            {
                std::lock_guard lock(mutex_);
                captured_.emplace_back(f.host_timestamp.to_unix_f64(), Clock::now());
            }
            (void)tx_.try_send_frame(std::move(f));
        }
    }

    MsgSender tx_;
    std::vector<grabline::Frame> made_;
    std::mutex mutex_;
    std::vector<std::pair<double, Clock::time_point>> captured_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The time stamp of the last frame in an FMF file of `frame_bytes` frames (41-byte MONO8 header).
std::optional<double> last_stamp(const std::filesystem::path& path, std::uint64_t frame_bytes) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    const std::uint64_t chunk = 8 + frame_bytes;
    if (size < 41 + chunk) return std::nullopt;
    in.seekg(static_cast<std::streamoff>(41 + (size - 41) / chunk * chunk - chunk));
    double t = 0;
    in.read(reinterpret_cast<char*>(&t), 8);
    return t;
}

// Whether the FMF file of `frame_bytes` frames is finished: it is whole (whole frames of that size
// only, none in the middle of being written, its count naming every one of them) and has not
// grown for 300 ms.
bool finished(const std::filesystem::path& path, std::uint64_t frame_bytes) {
    std::optional<std::uint64_t> last;
    for (int still = 0; still < 3; std::this_thread::sleep_for(100ms)) {
        const auto frames = whole_fmf_frames(path, frame_bytes);
        if (!frames) return false;
        still = last == frames ? still + 1 : 0;
        last = frames;
    }
    return true;
}

// The recording command as the page's switch sends it: the state first, then the message.
void switch_recording(Program& p, bool on, const std::string& path) {
    std::uint64_t number = 0;
    p.store->modify([&](ServerState& s) {
        s.is_recording = on;
        s.recording_filename.reset();
        number = ++s.recording_switches;
    });
    if (on) {
        (void)p.msg_tx.post(msg::StartFMF{path, FrameRate::Maximum, number});
    } else {
        (void)p.msg_tx.post(msg::StopFMF{});
    }
}

bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!pred() && Clock::now() < end) std::this_thread::sleep_for(1ms);
    return pred();
}

void queue_full_case(const std::filesystem::path& dir) {
    constexpr std::uint32_t kW = 640, kH = 480;
    auto observer = std::make_shared<EdgeObserver>();
    Program p = start_program(dir, kW, kH, observer);
    Camera camera(p.msg_tx, kW, kH, 200);
    const auto recording = [&] { return p.store->read([](const ServerState& s) { return s.is_recording; }); };

    // A 20 MB/s disk: the queue fills in a few seconds.
    observer->set_disk_rate(20e6);
    const auto path = dir / "behind.fmf";
    switch_recording(p, true, path.native());
    wait_for(recording, 10s);
    std::optional<Clock::time_point> off_at;
    if (wait_for([&] { return !recording(); }, 120s)) off_at = Clock::now();
    // The queue drains at full speed; the file's last frame is the one before the overflowing one.
    observer->set_disk_rate(0);
    std::optional<double> off_ms;
    if (off_at && wait_for([&] { return finished(path, std::uint64_t{kW} * kH); }, 60s)) {
        if (auto t = last_stamp(path, std::uint64_t{kW} * kH))
            if (auto overflowing = camera.first_after(*t))
                off_ms = std::chrono::duration<double, std::milli>(*off_at - *overflowing).count();
    }
    std::printf("bench: recording_queue_full_to_state_off_640x480 = %.1f ms (target <= 100)\n",
                off_ms.value_or(-1));
    std::fflush(stdout);

    // A 1 MB/s disk and a full queue: ten stops and starts, each of which finds it full.
    observer->set_disk_rate(1e6);
    switch_recording(p, true, (dir / "full.fmf").native());
    wait_for(recording, 10s);
    wait_for([&] { return !recording(); }, 120s);
    observer->measure(true);
    for (int i = 0; i < 10; ++i) {
        switch_recording(p, false, {});
        switch_recording(p, true, (dir / "again.fmf").native());
        std::this_thread::sleep_for(20ms);
    }
    switch_recording(p, false, {});
    std::this_thread::sleep_for(1s);
    std::printf("bench: frame_thread_longest_stall_stop_start_full_queue_640x480 = %.1f ms (target <= 20)\n",
                observer->longest_ms());
    std::fflush(stdout);
    observer->measure(false);
    observer->set_disk_rate(0);
    camera.stop();
    p.end();
}

// What the child tells once its recording has run for a while.
struct SignalRun {
    bool ready = false;
};

// How the signal runs record: the camera's rate, the writer's disk speed, and whether every wait
// for write-back stalls.
struct SignalSetting {
    const char* name;  // in the figures' names
    double fps;
    double disk_rate;
    bool stalled;
};

// One recording ended by `sig` 1.5 s in; true when its file is whole. `exit_ms` gets how long
// the end took.
bool signal_run(int sig, const std::filesystem::path& dir, const SignalSetting& setting, double& exit_ms) {
    constexpr std::uint32_t kW = 1280, kH = 1024;
    const auto path = dir / ("signal-" + std::to_string(sig) + ".fmf");
    std::filesystem::remove(path);
    auto child = bench_support::fork_with_report<SignalRun>([&](auto& report) {
        // As a program started from a terminal: a bench run in the background or under nohup
        // would otherwise pass on its ignored SIGINT or SIGHUP, which the program keeps ignored.
        for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
        install_stop_signal_handling();
        if (setting.stalled) stall_writeback::set(std::chrono::minutes(10));
        auto observer = std::make_shared<EdgeObserver>();
        observer->set_disk_rate(setting.disk_rate);
        Program p = start_program(dir, kW, kH, observer);
        Camera camera(p.msg_tx, kW, kH, setting.fps);
        switch_recording(p, true, path.native());
        std::this_thread::sleep_for(1500ms);
        report(SignalRun{true});
        for (;;) std::this_thread::sleep_for(1s);
    });
    if (child.pid <= 0) return false;
    const auto sent = Clock::now();
    ::kill(child.pid, sig);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (!child.report || !WIFSIGNALED(status) || WTERMSIG(status) != sig) return false;
    const bool whole = whole_fmf_frames(path, std::uint64_t{kW} * kH).value_or(0) > 0;
    std::filesystem::remove(path);
    return whole;
}

void signal_case(const std::filesystem::path& dir, const SignalSetting& setting, int runs) {
    for (const auto& [sig, name] : {std::pair{SIGTERM, "sigterm"}, {SIGINT, "sigint"}, {SIGHUP, "sighup"}}) {
        int whole = 0;
        double longest = 0;
        for (int i = 0; i < runs; ++i) {
            double ms = 0;
            whole += signal_run(sig, dir, setting, ms) ? 1 : 0;
            longest = std::max(longest, ms);
        }
        std::printf("bench: files_whole_after_%s_%s_1280x1024 = %d of %d (target all)\n", name, setting.name,
                    whole, runs);
        std::printf("bench: longest_end_after_%s_%s_1280x1024 = %.0f ms (target <= 2000)\n", name,
                    setting.name, longest);
        std::fflush(stdout);
    }
}

// Whether files in `dir` are written back to a disk (not kept in memory).
bool on_disk(const std::filesystem::path& dir) {
    struct statfs fs {};
    return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC;
}

}  // namespace

int recording_edges(int signal_runs, const std::string& record_dir, bool stalled) {
    log::set_filter_spec("error");
    char dir_template[] = "/dev/shm/orvale-edges-XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    const std::filesystem::path dir = dir_template;
    std::printf("-- recording at its edges: a writer held to a disk speed, the frame thread alone\n");
    std::fflush(stdout);
    // Each case in a child process of its own, as the program would be.
    if (const pid_t pid = ::fork(); pid == 0) {
        queue_full_case(dir);
        std::fflush(stdout);
        std::_Exit(0);
    } else if (pid > 0) {
        ::waitpid(pid, nullptr, 0);
    }
    signal_case(dir, {"writer_behind", 500, 300e6, false}, signal_runs);
    std::filesystem::remove_all(dir);
    if (!stalled) return 0;

    std::string disk_template = record_dir + "/orvale-stalled-XXXXXX";
    if (!::mkdtemp(disk_template.data())) return 1;
    const std::filesystem::path disk_dir = disk_template;
    std::printf("-- stop signals with the write-back of a folder in %s stalled\n", record_dir.c_str());
    std::fflush(stdout);
    int status = 0;
    if (on_disk(disk_dir)) {
        signal_case(disk_dir, {"stalled_writeback", 100, 0, true}, signal_runs);
    } else {
        std::printf("%s is in memory: its files have no write-back to stall (pass --record-dir)\n",
                    record_dir.c_str());
        status = 1;
    }
    std::filesystem::remove_all(disk_dir);
    return status;
}

}  // namespace orvale::bench
