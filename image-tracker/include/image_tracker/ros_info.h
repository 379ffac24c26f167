// The tracker's ROS side as the program starts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image_tracker/error.h"
#include "image_tracker/ros_messages.h"

namespace image_tracker {

// Starts the ROS side: the node "image_tracker_brisca_pelnix" (name, namespace and remapping
// arguments from the process's command line and the ROS environment variables), the camera's
// parameters, registration with the coordinator and its realtime destination, the clock-model
// and frame-offset subscriptions, the calibration service, the image topic and the ROS worker
// thread, which then runs for the rest of the process's life. It blocks while it waits for the
// coordinator (up to 60 s per service). One ROS node per process: call it once.
Result<RosStartup> ros_info_new(const std::string& camera_name, const std::string& version,
                                std::uint32_t width, std::uint32_t height, std::optional<std::uint8_t> bins);

// `ros_info_new` in the form PointTracker::create takes.
RosStarter ros_info_starter();

}  // namespace image_tracker
