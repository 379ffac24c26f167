// The orvale program with a hook for whole-program tests: ORVALE_TEST_STALL_LIVE_VIEW=<seconds>
// holds the video-streaming thread back at its start, as a live view that cannot keep up would.
// Its ROS side is the executable's own.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "image_tracker/ros_info.h"
#include "orvale_app/run.h"

int main(int argc, char** argv) {
    orvale::RunOptions options;
    if (const char* stall = std::getenv("ORVALE_TEST_STALL_LIVE_VIEW")) {
        const int seconds = std::atoi(stall);
        options.before_video_streaming = [seconds] {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        };
    }
    return orvale::orvale_main(argc, argv, image_tracker::ros_info_starter(), std::move(options));
}
