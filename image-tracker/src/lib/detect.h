// Finding the points of one frame against the ready background model.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <imageops/imageops.h>

#include "background_model/background_model.h"
#include "image_tracker/error.h"
#include "image_tracker/tracking_config.h"

namespace image_tracker {

struct Detection {
    double x = 0;     // centroid column: window left + m10 / m00
    double y = 0;     // centroid row: window top + m01 / m00
    double area = 0;  // m00
    // Slope (rows per column) of the long axis and the elongation; absent when μ11 is 0.
    std::optional<std::pair<double, double>> slope_eccentricity;
    std::int32_t peak_x = 0;
    std::int32_t peak_y = 0;
    float mean_at_peak = 0;
    float meansq_at_peak = 0;
    std::uint8_t peak_diff = 0;
    std::uint8_t raw_value = 0;
};

// Up to `max_num_points` features, strongest first, into `out` (cleared first; its capacity is
// kept between frames). Works in place on the model's scratch images and may raise its cmp to
// diff_threshold. `n` is used only in the trace record. The frame view must have been checked
// to hold the model's size.
Result<void> detect_points(BackgroundModel& model, std::uint64_t n,
                           const imageops::ImageView<std::uint8_t>& frame, const TrackingConfig& config,
                           const imageops::ImageBuffer<std::uint8_t>* mask, std::vector<Detection>& out);

}  // namespace image_tracker
