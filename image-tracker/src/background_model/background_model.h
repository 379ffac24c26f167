// The running background of the camera image: per pixel a mean and a mean of squares, the mean
// rounded to 8 bits and the comparison image that says how large a difference counts.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include <imageops/imageops.h>

#include "image_tracker/error.h"
#include "image_tracker/tracking_config.h"

namespace image_tracker {

// Weight of a new frame in every running mean.
inline constexpr float kBackgroundAlpha = 0.05f;
// The model becomes ready on this frame after Empty.
inline constexpr std::uint64_t kBackgroundFrames = 20;

struct BackgroundEmpty {};

struct BackgroundAccumulating {
    std::uint64_t count = 0;
    imageops::ImageBuffer<float> mean;
    imageops::ImageBuffer<float> meansq;
};

struct BackgroundModel {
    imageops::ImageBuffer<float> mean;
    imageops::ImageBuffer<std::uint8_t> mean8;
    imageops::ImageBuffer<float> meansq;
    imageops::ImageBuffer<std::uint8_t> cmp;
    imageops::Point region_origin;
    imageops::ImageSize region_size;
    imageops::MomentState moment_state{imageops::AlgorithmHint::Fast};
    imageops::ImageBuffer<std::uint8_t> diff;
    imageops::ImageBuffer<std::uint8_t> excess;
    std::uint16_t frames_since_update = 0;

    // Detection scratch, sized once with the model: the largest value of each row of the image
    // searched for peaks and the column of its first occurrence.
    std::vector<std::uint8_t> row_max;
    std::vector<std::int32_t> row_arg;

    // mean += α (frame − mean); mean8, meansq, and cmp = min(255, round(n_sigma √|meansq − mean²|))
    // with `replacement` where mean8 > cutoff. One pass over the pixels, with the same float
    // operations in the same order as the separate whole-image steps, so the results are the same.
    // Allocates nothing.
    Result<void> update(const imageops::ImageView<std::uint8_t>& frame, std::uint8_t cutoff,
                        std::uint8_t replacement, float n_sigma);
};

using BackgroundState = std::variant<BackgroundEmpty, BackgroundAccumulating, BackgroundModel>;

// One frame through the background: folded into the accumulation while it is gathered, the
// model built on the 20th frame, and on Ready frames the periodic update. True when the state
// was Ready at the start, i.e. when detection runs on this frame. On failure the state is Empty.
// The frame must have the model's size.
Result<bool> background_step(BackgroundState& state, const imageops::ImageView<std::uint8_t>& frame,
                             const TrackingConfig& config);

// Float to an integral value in 0..255: rounded to nearest with halves to even, clamped, NaN
// as 0.
inline float round_clamp_0_255(float v) {
    // Comparisons are false for NaN, which so becomes 0.
    float c = v > 0.0f ? v : 0.0f;
    c = c < 255.0f ? c : 255.0f;
    // Adding and removing 2^23 leaves an integral float rounded by the current (nearest-even)
    // mode: exact for 0 ≤ c < 2^23, and vectorisable unlike lrintf.
    return (c + 8388608.0f) - 8388608.0f;
}

// Float to 8 bits: rounded to nearest with halves to even, clamped to 0..255, NaN as 0.
inline std::uint8_t saturate_round_u8(float v) {
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(round_clamp_0_255(v)));
}

}  // namespace image_tracker
