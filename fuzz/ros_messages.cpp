// The message bodies a ROS peer sends the tracker: a sensor_msgs/SetCameraInfo request (the
// calibration to store), the trigger device's clock model and the camera's frame offset. The
// first byte picks the decoder (modulo 3), the rest is the serialised body.
//
// A decoded calibration that the service would store is written as the calibration file's text,
// which must read back with a YAML parser and give the distortion model as it came (text that is
// not valid UTF-8 is refused, since no YAML text can carry it). Clock model and frame offset decode from
// exactly 16 and 8 bytes, and from nothing else.
#include <yaml.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <orvale/error.h>

#include "ros/calibration.h"
#include "ros/node.h"

namespace {

using namespace image_tracker::ros_side;

[[noreturn]] void fault(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The scalar under `key` in the top-level mapping of a one-document YAML text; none when the text
// does not parse or has no such key.
std::optional<std::string> top_level_scalar(const std::string& text, std::string_view key) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) fault("yaml_parser_initialize");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::optional<std::string> found;
    int depth = 0;
    bool is_key = true, take_next = false, ok = true;
    for (;;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            ok = false;
            break;
        }
        const yaml_event_type_t type = event.type;
        bool at_top = depth == 1;
        if (type == YAML_SCALAR_EVENT) {
            std::string value(reinterpret_cast<const char*>(event.data.scalar.value),
                              event.data.scalar.length);
            if (at_top && !is_key && take_next) found = value;
            if (at_top) {
                take_next = is_key && value == key;
                is_key = !is_key;
            }
        } else if (type == YAML_MAPPING_START_EVENT || type == YAML_SEQUENCE_START_EVENT) {
            if (at_top) {
                take_next = false;
                is_key = true;  // a nested value ends the top-level pair
            }
            ++depth;
        } else if (type == YAML_MAPPING_END_EVENT || type == YAML_SEQUENCE_END_EVENT) {
            --depth;
        }
        yaml_event_delete(&event);
        if (type == YAML_STREAM_END_EVENT) break;
    }
    yaml_parser_delete(&parser);
    if (!ok) return std::nullopt;
    return found;
}

void calibration(std::span<const std::uint8_t> body) {
    auto c = decode_set_camera_info(body);
    if (!c) {
        const std::string error = c.error().to_text();
        if (error.find('\n') != std::string::npos) fault("error is not one line", error);
        return;
    }
    if (c->d.size() * sizeof(double) > body.size()) fault("more coefficients than the body holds");
    const std::string yaml = ros_camera_info_yaml(make_ros_camera_info(*c, "fuzz_cam"));
    if (yaml.empty() || yaml.back() == '\n') fault("file ends with a line feed");
    // The service refuses what no YAML text can carry; everything it stores must read back.
    if (unstorable_calibration(*c)) return;
    auto model = top_level_scalar(yaml, "distortion_model");
    if (!model) fault("calibration file does not read back", yaml);
    if (*model != c->distortion_model) fault("distortion model reads back changed", yaml);
}

void clock_model(std::span<const std::uint8_t> body) {
    auto m = decode_clock_model(body);
    if (m.has_value() != (body.size() == 16))
        fault("clock model of a wrong length decoded, or a right one refused");
    if (m &&
        (std::memcmp(&m->gain, body.data(), 8) != 0 || std::memcmp(&m->offset, body.data() + 8, 8) != 0)) {
        fault("clock model changed on the way");
    }
}

void frame_offset(std::span<const std::uint8_t> body) {
    auto m = decode_frame_offset(body);
    if (m.has_value() != (body.size() == 8))
        fault("frame offset of a wrong length decoded, or a right one refused");
    if (m && std::memcmp(&m->value, body.data(), 8) != 0) fault("frame offset changed on the way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> body(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            calibration(body);
            break;
        case 1:
            clock_model(body);
            break;
        default:
            frame_offset(body);
            break;
    }
    return 0;
}
