// The end of the process on a slow disk, for bench_orvale: the frame thread records 1280x1024 at
// 100 frames/s (131 MB/s) into a file system whose writes the block layer holds to 3 MB/s
// (throttled_disk.h), and a SIGTERM 1.5 s in ends it, in a child process; the time from the
// signal to the end of the process, over --signal-runs runs, and how many files are whole.
// Skipped, with the reason, where no such disk can be made (it needs root, loop devices and the
// cgroup v1 blkio controller).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>

#include "bench_support/child_process.h"
#include "fmf_file.h"
#include "frame_thread_harness.h"
#include "orvale/log.h"
#include "orvale_app/stop_signals.h"
#include "throttled_disk/throttled_disk.h"

namespace orvale::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kW = 1280, kH = 1024;

struct Ready {
    bool ready = false;
};

// In the child: the frame thread recording to `path`, frames at 100 frames/s until the end.
[[noreturn]] void record_until_ended(const std::filesystem::path& dir, const std::filesystem::path& path,
                                     const std::function<void(const Ready&)>& report) {
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
    install_stop_signal_handling();
    Program p = start_program(dir, kW, kH);
    std::uint64_t number = 0;
    p.store->modify([&](ServerState& s) {
        s.is_recording = true;
        number = ++s.recording_switches;
    });
    (void)p.msg_tx.post(msg::StartFMF{path.native(), FrameRate::Maximum, number});
    const auto start = Clock::now();
    bool told = false;
    for (std::uint64_t n = 0;; ++n) {
        std::this_thread::sleep_until(start + 10ms * n);
        (void)p.msg_tx.try_send_frame(bench_frame(n, kW, kH));
        if (!told && Clock::now() - start >= 1500ms) {
            report(Ready{true});
            told = true;
        }
    }
}

// One run; the milliseconds from the signal to the end of the process, or a negative value.
double end_run(const std::filesystem::path& dir, bool& whole) {
    const auto path = dir / "slow.fmf";
    std::filesystem::remove(path);
    auto child = bench_support::fork_with_report<Ready>(
        [&](auto& report) { record_until_ended(dir, path, [&](const Ready& r) { report(r); }); });
    if (child.pid <= 0) return -1;
    const auto sent = Clock::now();
    ::kill(child.pid, SIGTERM);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    whole = whole_fmf_frames(path, std::uint64_t{kW} * kH).value_or(0) > 0;
    if (!child.report || !WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) return -1;
    return ms;
}

}  // namespace

int slow_disk_end(int runs) {
    log::set_filter_spec("error");
    std::printf("-- the end of the process on a disk whose write-back the block layer holds to 3 MB/s\n");
    std::fflush(stdout);
    // A journal, as on the disks users record to: its commits are part of what they wait for.
    auto made = throttled_disk::ThrottledDisk::make(std::uint64_t{1} << 30, std::uint64_t{3} << 20,
                                                    throttled_disk::ThrottledDisk::Journal::kept);
    if (const auto* why = std::get_if<std::string>(&made)) {
        std::printf("skipped: no slow disk here: %s\n", why->c_str());
        return 0;
    }
    const auto& disk = std::get<std::unique_ptr<throttled_disk::ThrottledDisk>>(made);
    int in_time = 0, whole = 0;
    double longest = 0;
    for (int i = 0; i < runs; ++i) {
        bool is_whole = false;
        const double ms = end_run(disk->dir(), is_whole);
        in_time += ms >= 0 && ms <= 2000 ? 1 : 0;
        whole += is_whole ? 1 : 0;
        longest = ms < 0 ? longest : std::max(longest, ms);
    }
    std::printf("bench: ends_within_2s_after_sigterm_3mb_per_s_disk_1280x1024 = %d of %d (target all)\n",
                in_time, runs);
    std::printf("bench: longest_end_after_sigterm_3mb_per_s_disk_1280x1024 = %.0f ms (target <= 2000)\n",
                longest);
    std::printf("bench: files_whole_after_sigterm_3mb_per_s_disk_1280x1024 = %d of %d (target all)\n", whole,
                runs);
    std::fflush(stdout);
    return 0;
}

}  // namespace orvale::bench
