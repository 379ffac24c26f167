// A ROS start-up without a ROS node, for tests and benchmarks that run the program in-process.
#pragma once

#include <optional>
#include <string>

#include "image_tracker/ros_messages.h"

namespace orvale {

// A start-up without a ROS node: the ROS camera name is the camera name with "-" replaced by
// "_", images for ROS are taken and dropped, no command ever comes from ROS, and the realtime
// datagrams go to `realtime_address` ("file://<path>" or "<host>:<port>"); without one, to a
// loopback UDP socket of its own, read and discarded.
image_tracker::RosStarter local_ros_starter(std::optional<std::string> realtime_address);

}  // namespace orvale
