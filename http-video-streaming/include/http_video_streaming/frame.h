// One frame offered to the browsers, with what the page draws over it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "grabline/frame.h"
#include "image_tracker/found_point.h"
#include "image_tracker/tracking_config.h"

namespace http_video_streaming {

// It carries no time stamp of its own: each event takes "fno" from the camera frame and "ts"
// from the moment the event is built.
struct FirehoseFrame {
    grabline::Frame frame;
    std::vector<image_tracker::FoundPoint> found_points;
    std::optional<image_tracker::Shape> valid_display;
    std::optional<std::string> name;
};

}  // namespace http_video_streaming
