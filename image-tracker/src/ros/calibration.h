// The camera-calibration service's content: the request as decoded from its body, the record
// written to the calibration file, its YAML text, and the file's safe replacement.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image_tracker/error.h"

namespace image_tracker::ros_side {

// The fields of a sensor_msgs/CameraInfo that the calibration file keeps.
struct CameraCalibration {
    std::string frame_id;  // the header's; checked, not kept in the file
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    std::string distortion_model;
    std::vector<double> d;
    std::array<double, 9> k{};
    std::array<double, 9> r{};
    std::array<double, 12> p{};
};

// Decodes a sensor_msgs/SetCameraInfo request body; a body shorter or longer than its fields
// is a WireError saying so.
Result<CameraCalibration> decode_set_camera_info(std::span<const std::uint8_t> body);

// Why the calibration cannot be stored: a text field that is not valid UTF-8, which no YAML
// file can hold. None when it can.
std::optional<std::string> unstorable_calibration(const CameraCalibration& c);

struct RosMatrix {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<double> data;
    static RosMatrix create(std::uint64_t rows, std::uint64_t cols, std::span<const double> values) {
        return RosMatrix{rows, cols, std::vector<double>(values.begin(), values.end())};
    }
};

struct RosCameraInfo {
    std::uint64_t image_width = 0;
    std::uint64_t image_height = 0;
    std::string camera_name;
    RosMatrix camera_matrix;
    std::string distortion_model;
    RosMatrix distortion_coefficients;
    RosMatrix rectification_matrix;
    RosMatrix projection_matrix;
};

RosCameraInfo make_ros_camera_info(const CameraCalibration& c, const std::string& ros_cam_name);

// The calibration file's text: "---" first, block style, no line feed after the last line.
std::string ros_camera_info_yaml(const RosCameraInfo& info);

// A text as a YAML scalar: plain when every YAML 1.1 and 1.2 reader reads it back as that same
// text (not as a number, a boolean or null, and not changed by the layout), else double-quoted,
// with every character outside YAML's printable set written as an escape. A byte that is not
// UTF-8 is written as the escape of the replacement character U+FFFD.
std::string yaml_text_scalar(std::string_view text);

// "<home>/.ros/camera_info", home from HOME or else the password database; none when neither
// knows one.
std::optional<std::string> calibration_directory();

// Writes `yaml` as the calibration file of `ros_cam_name` in `directory` (created as needed):
// into a new file beside it first, synced and closed, then renamed over the old one, so a failed
// write leaves the earlier calibration whole. The name must be a plain file name. Returns the
// path written; an error's text is a short description of what failed (an IoError names the
// file and the system's text).
Result<std::string> replace_calibration_file(const std::string& directory, const std::string& ros_cam_name,
                                             std::string_view yaml);

// The service's reply body: success as one byte, then status_message.
std::vector<std::uint8_t> encode_set_camera_info_reply(bool success, std::string_view status_message);

// One service request, start to reply: (success, status_message). Requests are handled one at a
// time. An undecodable body throws, so that roscpp answers it with a failure text.
std::pair<bool, std::string> handle_set_camera_info(std::span<const std::uint8_t> body,
                                                    const std::string& ros_cam_name);

}  // namespace image_tracker::ros_side
