#include "image_tracker/cam_arg.h"

namespace image_tracker {

std::string_view frame_rate_name(FrameRate r) {
    switch (r) {
        case FrameRate::Maximum:
            return "Maximum";
        case FrameRate::Fps1:
            return "Fps1";
        case FrameRate::Fps2:
            return "Fps2";
        case FrameRate::Fps5:
            return "Fps5";
        case FrameRate::Fps10:
            return "Fps10";
        case FrameRate::Fps20:
            return "Fps20";
        case FrameRate::Fps100:
            return "Fps100";
    }
    return "Maximum";
}

}  // namespace image_tracker
