// The ROS side's own figures at 1280×1024: how fast periodic images reach an image_raw
// subscriber, the most images that waited for the worker, and the coordinator poll period.
#include "bench_ros_side.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "image_tracker/image_queue.h"
#include "image_tracker/ros_info.h"

namespace {

using namespace std::chrono_literals;

image_tracker::RosImage frame_image() {
    image_tracker::RosImage im;
    im.width = 1280;
    im.height = 1024;
    im.step = 1280;
    im.encoding = "mono8";
    im.data.resize(std::size_t{1280} * 1024);
    for (std::size_t i = 0; i < im.data.size(); ++i) im.data[i] = static_cast<std::uint8_t>(i * 13);
    return im;
}

}  // namespace

int bench_ros_side(ros_fixture::RosMaster& master, ros_fixture::TestCoordinator& coordinator) {
    master.apply_to_this_process();
    // Only the worker's polls count, not earlier calls of this process.
    const double started =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto ros = image_tracker::ros_info_new("bench-cam", "bench", 1280, 1024, std::nullopt);
    if (!ros) {
        std::fprintf(stderr, "ROS side set-up failed: %s\n", ros.error().to_text().c_str());
        return 1;
    }
    ros_fixture::TempDir dir("orvale-bench-ros-");
    const auto out = dir.path() / "received.json";
    const double seconds = 8;
    ros_fixture::ChildProcess sub(
        {"/usr/bin/python3", ORVALE_TEST_PEER_PY, "subscribe", "--topic", "/bench_cam/image_raw", "--type",
         "sensor_msgs/Image", "--md5", "060021388200f6f0f447d0fcd9c64743", "--count", "1000000", "--timeout",
         std::to_string(seconds + 3), "--count-only", "--out", out.string()},
        master.env(), dir.path() / "sub.log");
    std::this_thread::sleep_for(3s);  // the subscriber connects

    // Offer images far faster than the tracker's five a second; the queue keeps at most two.
    const auto image = frame_image();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::size_t offered = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (!ros->tx_to_ros.send(image_tracker::to_ros::PeriodicImage{image})) break;
        ++offered;
        std::this_thread::sleep_for(5ms);
    }
    while (sub.running()) std::this_thread::sleep_for(100ms);
    std::ifstream in(out);
    auto got = nlohmann::json::parse(in, nullptr, false);
    const double count = got.is_object() ? got.value("count", 0.0) : 0.0;
    const double span = got.is_object() ? got.value("last", 0.0) - got.value("first", 0.0) : 0.0;
    std::printf("bench: image_raw_offered_rate_1280x1024 = %.1f images/s\n",
                static_cast<double>(offered) / seconds);
    std::printf("bench: image_raw_delivery_rate_1280x1024 = %.1f images/s\n",
                span > 0 ? (count - 1) / span : 0.0);
    std::printf("bench: image_queue_largest_1280x1024 = %zu images\n", ros->tx_to_ros.queue()->largest());

    // The worker polls once per cycle of about a second while images flow and while none do.
    std::vector<double> t;
    for (const auto& c : coordinator.calls("get_and_clear_commands")) {
        if (c.value("t", 0.0) > started) t.push_back(c.value("t", 0.0));
    }
    std::vector<double> gaps;
    for (std::size_t i = 1; i < t.size(); ++i) gaps.push_back(t[i] - t[i - 1]);
    if (!gaps.empty()) {
        std::sort(gaps.begin(), gaps.end());
        std::printf("bench: coordinator_poll_period_median = %.3f s\n", gaps[gaps.size() / 2]);
        std::printf("bench: coordinator_poll_period_max = %.3f s\n", gaps.back());
    }
    return 0;
}
