// The logger of the tracker's ROS side (target "image_tracker::ros"), defined once for every file
// that logs under it, the coordinator client's included. It is made when the node starts, before
// the exit handler that ends the ROS threads is registered, so it outlives every thread that logs
// through it.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include "orvale/log.h"

namespace image_tracker::ros_side {

inline const std::shared_ptr<spdlog::logger>& ros_log() {
    return orvale::log::target<"image_tracker::ros">();
}

// Worker threads still running (tests wait for none before the process ends).
int running_workers();

}  // namespace image_tracker::ros_side
