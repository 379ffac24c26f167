// A fall of the camera's rate while the recording's writer is behind, for bench_orvale: the
// program (run, in process) on the simulated camera at 640x480 and 500 frames/s, the writer held
// to a 90 MB/s disk (about 290 frames/s). A recording runs until 600 frames wait in its queue
// (3 s on a quiet machine); then an exposure of 6600 us holds the camera to about 151 frames/s,
// whose queue (303 frames) is shorter than the frames waiting. 8 s later the recording is
// stopped: it should still be on, with every frame the program took from the camera in its file.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame_thread_harness.h"
#include "in_process_program.h"
#include "orvale/log.h"
#include "sim_dc1394/control.h"
#include "text_sink.h"
#include "write_rate_cap.h"

namespace orvale::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The writer's 90 MB/s disk, and the frames the frame thread took and the writer wrote.
class FallObserver final : public FrameObserver {
public:
    void on_frame(const grabline::Frame& frame, grabline::DateTime, std::chrono::nanoseconds) override {
        std::lock_guard lock(mutex_);
        latest_taken_ = frame.frame_number;
    }
    void on_recorded(const grabline::Frame& frame) override {
        disk_.after_write(frame.image_data.size());
        std::lock_guard lock(mutex_);
        recorded_.push_back(frame.frame_number);
    }
    std::uint64_t written() {
        std::lock_guard lock(mutex_);
        return recorded_.size();
    }
    std::uint64_t latest_taken() {
        std::lock_guard lock(mutex_);
        return latest_taken_;
    }
    // How many frames the frame thread has taken beyond the last one written.
    std::uint64_t behind() {
        std::lock_guard lock(mutex_);
        return recorded_.empty() ? 0 : latest_taken_ - recorded_.back();
    }
    // The frames from the first one written to `last` that are not in the file.
    std::uint64_t lost_up_to(std::uint64_t last) {
        std::lock_guard lock(mutex_);
        if (recorded_.empty() || last < recorded_.front()) return 0;
        const auto in = static_cast<std::uint64_t>(
            std::count_if(recorded_.begin(), recorded_.end(), [last](std::uint64_t n) { return n <= last; }));
        return last - recorded_.front() + 1 - in;
    }

private:
    WriteRateCap disk_{90e6};  // the writer's alone
    std::mutex mutex_;
    std::uint64_t latest_taken_ = 0;
    std::vector<std::uint64_t> recorded_;
};

struct FallOutcome {
    double start_rate = 0, rate = 0, writer_rate = 0;
    std::uint64_t behind_at_fall = 0, queue_after = 0, lost = 0, camera_dropped = 0, file_frames = 0;
    bool ended = false, whole = false;
};

// Runs in a child process: the program on a thread, the recording, the fall, the stop.
FallOutcome measure_fall(const std::filesystem::path& dir) {
    ::setenv("ORVALE_SIM_SIZE", "640x480", 1);
    ::setenv("ORVALE_SIM_CODING", "MONO8", 1);
    ::setenv("ORVALE_SIM_FPS", "500", 1);
    ::setenv("ORVALE_LOG", "info", 1);
    orvale::log::init();
    auto lines = std::make_shared<testing_support::TextSink>();
    orvale::log::add_sink(lines);
    auto observer = std::make_shared<FallObserver>();
    const auto path = dir / "fall.fmf";
    const std::uint16_t port = start_in_process_program(dir, path, observer);

    // The queue's length at 500 frames/s: a start on a busy machine may measure less, and the
    // queue follows the camera once two measurements agree.
    const std::regex queue_line("recording queue(?: holds|: now) (\\d+) frames");
    const auto queue_frames = [&] {
        const std::string log = lines->text();
        std::uint64_t frames = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), queue_line); it != std::sregex_iterator();
             ++it)
            frames = std::stoull((*it)[1]);
        return frames;
    };
    for (const auto end = Clock::now() + 20s; queue_frames() < 1000 && Clock::now() < end;)
        std::this_thread::sleep_for(50ms);

    FallOutcome o;
    PageSession page(port);
    sim_dc1394_camera_state at_start{};
    sim_dc1394_get_state(0, &at_start);
    const auto started = Clock::now();
    page.to_camera({{"SetIsRecording", true}});
    for (const auto end = started + 10s; observer->behind() < 600 && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    o.start_rate = camera_rate_since(at_start, started);
    o.behind_at_fall = observer->behind();
    page.to_camera({{"SetExposureTime", 6600}});
    std::this_thread::sleep_for(4s);
    sim_dc1394_camera_state after_fall{};
    sim_dc1394_get_state(0, &after_fall);
    const auto fallen = Clock::now();
    const std::uint64_t written_then = observer->written();
    std::this_thread::sleep_for(4s);
    o.rate = camera_rate_since(after_fall, fallen);
    o.writer_rate = static_cast<double>(observer->written() - written_then) /
                    std::chrono::duration<double>(Clock::now() - fallen).count();
    const std::uint64_t last_taken = observer->latest_taken();
    page.to_camera({{"SetIsRecording", false}});
    sim_dc1394_camera_state at_stop{};
    sim_dc1394_get_state(0, &at_stop);
    o.camera_dropped = at_stop.frames_dropped - at_start.frames_dropped;
    o.file_frames = settled_frame_count(path);
    o.lost = observer->lost_up_to(last_taken);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    o.whole = !ec && size == 41 + o.file_frames * (8 + 640 * 480);
    const std::string log = lines->text();
    o.ended = log.find("\" stopped: ") != std::string::npos;
    o.queue_after = queue_frames();
    return o;
}

}  // namespace

int rate_fall() {
    std::printf(
        "-- a fall of the camera's rate with the writer behind: 640x480 at 500 frames/s, a 90 MB/s "
        "disk, a recording 600 frames behind when the exposure holds the camera to 151 frames/s\n");
    std::fflush(stdout);
    const auto report = measure_in_child<FallOutcome>("fall", measure_fall);
    if (!report) {
        std::printf("the rate-fall run failed\n");
        return 1;
    }
    const FallOutcome& o = *report;
    std::printf(
        "camera at %.0f frames/s, then %.0f frames/s (the writer %.0f frames/s); the writer %llu frames "
        "behind at the fall, the queue then %llu frames; the camera's ring dropped %llu; the file holds "
        "%llu frames (%s)\n",
        o.start_rate, o.rate, o.writer_rate, static_cast<unsigned long long>(o.behind_at_fall),
        static_cast<unsigned long long>(o.queue_after), static_cast<unsigned long long>(o.camera_dropped),
        static_cast<unsigned long long>(o.file_frames), o.whole ? "whole" : "not whole");
    std::printf("bench: recording_on_after_rate_fall_with_backlog_640x480 = %d of 1 (target all)\n",
                o.ended ? 0 : 1);
    std::printf("bench: frames_lost_after_rate_fall_with_backlog_640x480 = %llu frames (target 0)\n",
                static_cast<unsigned long long>(o.lost));
    std::fflush(stdout);
    return 0;
}

}  // namespace orvale::bench
