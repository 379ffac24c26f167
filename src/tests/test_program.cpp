// The orvale program with hooks for whole-program tests:
// - ORVALE_TEST_STALL_LIVE_VIEW=<seconds> holds the video-streaming thread back at its start, as
//   a live view that cannot keep up would;
// - ORVALE_TEST_STALL_FRAME_FILE=<path>: once a file appears at that path, the frame-processing
//   thread removes it and stops for as many seconds as the file says, as a frame thread that
//   falls behind would; camera frames and commands queue up meanwhile.
// Its ROS side is the executable's own.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "image_tracker/ros_info.h"
#include "orvale_app/run.h"

namespace {

class StallOnFile : public orvale::FrameObserver {
public:
    explicit StallOnFile(std::string path) : path_(std::move(path)) {}
    void on_frame(const grabline::Frame&, grabline::DateTime, std::chrono::nanoseconds) override {
        if (::access(path_.c_str(), F_OK) != 0) return;
        int seconds = 0;
        std::ifstream(path_) >> seconds;
        ::unlink(path_.c_str());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }

private:
    std::string path_;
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
    if (const char* path = std::getenv("ORVALE_TEST_STALL_FRAME_FILE"))
        options.frame_observer = std::make_shared<StallOnFile>(path);
    return orvale::orvale_main(argc, argv, image_tracker::ros_info_starter(), std::move(options));
}
