// The orvale program with hooks for whole-program tests:
// - ORVALE_TEST_STALL_LIVE_VIEW=<seconds> holds the video-streaming thread back at its start, as
//   a live view that cannot keep up would;
// - ORVALE_TEST_STALL_FRAME_FILE=<path>: once the file at that path holds its whole line
//   ("<seconds>\n"), the frame-processing thread removes it and stops for that many seconds, as a
//   frame thread that falls behind would; camera frames and commands queue up meanwhile;
// - ORVALE_TEST_RECORDING_WRITE_RATE=<bytes per second>: the recording's writes take at least
//   as long as a disk of that speed would need for them, as a disk slower than the camera would;
// - ORVALE_TEST_RECORDING_BACKLOG_FILE=<path>: after each frame the recording writes, the file
//   (replaced whole) holds "<written> <behind>\n": the frames written so far, and how many frames
//   the frame thread has taken since the one just written (while every frame goes to the
//   recording, the frames waiting in its queue), so that a test can see the writer behind;
// - ORVALE_TEST_STALL_WRITEBACK=<seconds>: every wait for the write-back of the recording's
//   file takes that long, as on a disk whose write-back stalls (stall_writeback.h).
// Its ROS side is the executable's own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "image_tracker/ros_info.h"
#include "orvale_app/run.h"
#include "stall_file.h"
#include "write_rate_cap.h"

namespace {

class TestHooks : public orvale::FrameObserver {
public:
    TestHooks(std::string stall_path, double write_rate, std::string backlog_path)
        : stall_path_(std::move(stall_path)), disk_(write_rate), backlog_path_(std::move(backlog_path)) {}

    void on_frame(const grabline::Frame& frame, grabline::DateTime, std::chrono::nanoseconds) override {
        latest_taken_.store(frame.frame_number, std::memory_order_relaxed);
        if (stall_path_.empty()) return;
        if (const auto seconds = orvale::testing_support::take_stall_seconds(stall_path_))
            std::this_thread::sleep_for(std::chrono::seconds(*seconds));
    }

    // Each write ends no earlier than the disk of the given speed would have taken it.
    void on_recorded(const grabline::Frame& frame) override {
        disk_.after_write(frame.image_data.size());
        ++written_;
        if (backlog_path_.empty()) return;
        const std::uint64_t taken = latest_taken_.load(std::memory_order_relaxed);
        const std::uint64_t behind = taken > frame.frame_number ? taken - frame.frame_number : 0;
        const std::string tmp = backlog_path_ + ".tmp";
        std::ofstream(tmp, std::ios::trunc) << written_ << ' ' << behind << '\n';
        std::rename(tmp.c_str(), backlog_path_.c_str());
    }

private:
    std::string stall_path_;
    orvale::WriteRateCap disk_;
    std::string backlog_path_;
    std::atomic<std::uint64_t> latest_taken_{0};  // the frame thread's latest frame number
    std::uint64_t written_ = 0;                   // the recording thread's alone
};

}  // namespace

int main(int argc, char** argv) {
    orvale::RunOptions options;
    if (const char* stall = std::getenv("ORVALE_TEST_STALL_LIVE_VIEW")) {
        const int seconds = std::atoi(stall);
        options.before_video_streaming = [seconds] {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        };
    }
    const char* stall_path = std::getenv("ORVALE_TEST_STALL_FRAME_FILE");
    const char* write_rate = std::getenv("ORVALE_TEST_RECORDING_WRITE_RATE");
    const char* backlog_path = std::getenv("ORVALE_TEST_RECORDING_BACKLOG_FILE");
    if (stall_path || write_rate || backlog_path) {
        options.frame_observer = std::make_shared<TestHooks>(stall_path ? stall_path : "",
                                                             write_rate ? std::atof(write_rate) : 0.0,
                                                             backlog_path ? backlog_path : "");
    }
    return orvale::orvale_main(argc, argv, image_tracker::ros_info_starter(), std::move(options));
}
