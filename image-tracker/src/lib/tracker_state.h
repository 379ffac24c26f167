// The inside of PointTracker, shared by its implementation and its tests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "background_model/background_model.h"
#include "image_tracker/point_tracker.h"
#include "lib/detect.h"
#include "lib/realtime_socket.h"

namespace image_tracker {

struct PointTracker::State {
    std::string ros_cam_name;
    orvale::Receiver<FromRosMessage> rx_from_ros;
    ImageSender tx_to_ros;
    std::shared_ptr<const RosSideStop> ros_stop;
    std::string realtime_address;
    std::chrono::steady_clock::time_point last_periodic_image;
    std::optional<imageops::ImageBuffer<std::uint8_t>> mask;
    BackgroundState background;
    std::optional<orvale::Sender<CamArg>> cam_args_tx;
    std::optional<std::pair<double, double>> clock_model;  // gain, offset
    std::optional<std::uint64_t> frame_offset;
    TrackingConfig config;
    std::optional<float> expected_trigger_framerate;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::optional<RealtimeSocket> realtime_socket;
    std::optional<std::uint8_t> bins;

    // Kept between frames so that a frame allocates nothing of its own.
    std::vector<Detection> detections;
    std::vector<std::uint8_t> datagram;
};

struct TrackerAccess {
    static PointTracker::State& state(PointTracker& t) { return *t.state_; }
};

}  // namespace image_tracker
