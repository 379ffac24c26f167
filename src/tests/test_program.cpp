// The orvale program with a ROS start-up that has no ROS node: whole-program tests run it on
// the simulated camera. ORVALE_TEST_REALTIME_ADDRESS names where the realtime datagrams go.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "orvale/ros_starter.h"
#include "orvale/run.h"

int main(int argc, char** argv) {
    const char* sink = std::getenv("ORVALE_TEST_REALTIME_ADDRESS");
    orvale::RunOptions options;
    // ORVALE_TEST_STALL_LIVE_VIEW=<seconds> holds the video-streaming thread back at its start,
    // as a live view that cannot keep up would.
    if (const char* stall = std::getenv("ORVALE_TEST_STALL_LIVE_VIEW")) {
        const int seconds = std::atoi(stall);
        options.before_video_streaming = [seconds] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
    }
    return orvale::orvale_main(argc, argv,
                               orvale::local_ros_starter(sink ? std::optional<std::string>(sink) : std::nullopt),
                               std::move(options));
}
