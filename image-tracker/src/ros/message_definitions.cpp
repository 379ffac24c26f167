// The standard message definitions, taken from the Debian message headers. Those headers do not
// compile as C++20 (they use std::allocator<void>::rebind), so this file alone is built as C++17.
#include <sensor_msgs/Image.h>
#include <sensor_msgs/SetCameraInfo.h>

#include "ros/raw_message.h"

namespace image_tracker::ros_side {

const char* ImageIdentity::definition_text() {
    return ros::message_traits::Definition<sensor_msgs::Image>::value();
}
const char* SetCameraInfoRequestIdentity::definition_text() {
    return ros::message_traits::Definition<sensor_msgs::SetCameraInfoRequest>::value();
}
const char* SetCameraInfoResponseIdentity::definition_text() {
    return ros::message_traits::Definition<sensor_msgs::SetCameraInfoResponse>::value();
}

}  // namespace image_tracker::ros_side
