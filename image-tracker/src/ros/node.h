// The roscpp side of the set-up: the node, the camera's parameters, the two subscriptions, the
// calibration service and the image publisher. Only this part of the tracker includes roscpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <orvale/channel.h>
#include <orvale/result.h>

#include "image_tracker/error.h"
#include "image_tracker/ros_messages.h"

namespace image_tracker::ros_side {

// Sends roscpp's own log records through the program's logging facade (target "roscpp"), at the
// level that the facade's filter gives that target. Safe to call more than once.
void forward_ros_log();

// The process's command line as the kernel holds it (roscpp reads its remapping arguments).
std::vector<std::string> process_arguments();

// What the node advertises of itself.
struct NodeInfo {
    std::string master_uri;
    std::string full_name;  // namespace, "/", node name
    std::string host;       // the host name the node's addresses use
};

// Refuses an empty node name given as "__name:=" on the command line (RosClientError).
Result<void> check_node_name_argument(const std::vector<std::string>& args);

// Starts the node "image_tracker_brisca_pelnix" from `args` and the ROS environment variables,
// checks that the master answers, and makes the node's handle. roscpp's name exceptions and an
// unreachable master are RosClientError.
Result<NodeInfo> start_node(const std::vector<std::string>& args);

// Reads the parameters under "/<ros_cam_name>/" and queues their messages on `tx`, in the master's
// listing order.
Result<void> read_camera_parameters(const std::string& ros_cam_name, orvale::Sender<FromRosMessage>& tx);

// The decoded bodies of the two subscriptions; a wrong length is a WireError saying so.
Result<from_ros::ClockModel> decode_clock_model(std::span<const std::uint8_t> body);
Result<from_ros::FrameOffset> decode_frame_offset(std::span<const std::uint8_t> body);

// The subscriptions, the calibration service and the image publisher; they live as long as this
// object (for the program: until the process ends).
class NodeLinks {
public:
    // Subscribes to "/trig1/time_model" and "/<ros_cam_name>/frame_offset", offers
    // "<ros_cam_name>/set_camera_info" and advertises "<ros_cam_name>/image_raw", in this order.
    static Result<std::unique_ptr<NodeLinks>> create(const std::string& ros_cam_name,
                                                     const orvale::Sender<FromRosMessage>& tx);
    ~NodeLinks();

    // Publishes one serialised sensor_msgs/Image body; fails (RosClientError) once the node is
    // shut down.
    Result<void> publish_image(std::vector<std::uint8_t> body);

    struct State;

private:
    explicit NodeLinks(std::unique_ptr<State> s);
    std::unique_ptr<State> state_;
};

}  // namespace image_tracker::ros_side
