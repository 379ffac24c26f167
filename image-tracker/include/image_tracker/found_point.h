// One tracked point of a frame, as the tracker reports it and the live view and CSV show it.
#pragma once

#include <cstdint>
#include <optional>

namespace image_tracker {

struct FoundPoint {
    float x = 0;
    float y = 0;
    std::optional<float> orientation;  // radians, −π/2..π/2; present when the feature has a slope
    std::uint8_t peak_diff = 0;
};

}  // namespace image_tracker
