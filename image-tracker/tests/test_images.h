// Small helpers for the tracker's tests: 8-bit images as vectors, views of them, and a ready
// background model made directly from a background image.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include <imageops/imageops.h>

#include "background_model/background_model.h"

namespace image_tracker::testing_images {

// Rows start stride bytes apart and px includes their padding. With w = 5 and stride = 8, pixel
// (1, 1) is at index 9.
struct Gray {
    int w = 0, h = 0, stride = 0;
    std::vector<std::uint8_t> px;
    // A stride of 0 means rows without padding. px is sized from the member stride, so stride must
    // stay declared before px.
    Gray(int w_, int h_, std::uint8_t fill = 0, int stride_ = 0)
        : w(w_), h(h_), stride(stride_ ? stride_ : w_), px(static_cast<std::size_t>(stride) * h_, fill) {}
    std::uint8_t& at(int x, int y) { return px[static_cast<std::size_t>(y) * stride + x]; }
    // The view points into px, so the Gray must outlive it.
    imageops::ImageView<std::uint8_t> view() const {
        return {std::span<const std::uint8_t>(px), stride, w, h};
    }
};

// Copies pixel by pixel because the strides may differ: padding in g is left out, and the target
// is indexed with rows of g.w.
inline imageops::ImageBuffer<std::uint8_t> u8_image(const Gray& g) {
    auto b = imageops::ImageBuffer<std::uint8_t>::create(g.w, g.h, 0).value();
    for (int y = 0; y < g.h; ++y) {
        for (int x = 0; x < g.w; ++x)
            b.data()[static_cast<std::size_t>(y) * g.w + x] =
                g.px[static_cast<std::size_t>(y) * g.stride + x];
    }
    return b;
}

// A ready model whose mean is `bg` exactly, mean of squares bg², and cmp filled with `cmp`.
inline BackgroundModel model_of(const Gray& bg, std::uint8_t cmp) {
    auto mean = imageops::ImageBuffer<float>::from_u8(bg.view()).value();
    auto meansq = imageops::ImageBuffer<float>::from_u8(bg.view()).value();
    // Squares of bytes reach at most 65025, which a float holds exactly, so mean of squares minus
    // squared mean is exactly zero.
    for (auto& v : meansq.data()) v = v * v;
    // The values are matched by position, so their order must follow BackgroundModel. The last two
    // vectors have one zero entry per image row.
    return BackgroundModel{std::move(mean),
                           u8_image(bg),
                           std::move(meansq),
                           imageops::ImageBuffer<std::uint8_t>::create(bg.w, bg.h, cmp).value(),
                           imageops::Point{0, 0},
                           imageops::ImageSize{bg.w, bg.h},
                           imageops::MomentState(imageops::AlgorithmHint::Fast),
                           imageops::ImageBuffer<std::uint8_t>::create(bg.w, bg.h, 0).value(),
                           imageops::ImageBuffer<std::uint8_t>::create(bg.w, bg.h, 0).value(),
                           0,
                           std::vector<std::uint8_t>(static_cast<std::size_t>(bg.h)),
                           std::vector<std::int32_t>(static_cast<std::size_t>(bg.h))};
}

// Both lo and hi can occur and should lie within 0 to 255, since the cast wraps. Padding gets
// noise too, so the same seed with another stride gives different pixels.
inline Gray noise(int w, int h, std::mt19937& rng, int lo, int hi, int stride = 0) {
    Gray g(w, h, 0, stride);
    std::uniform_int_distribution<int> d(lo, hi);
    for (auto& p : g.px) p = static_cast<std::uint8_t>(d(rng));
    return g;
}

}  // namespace image_tracker::testing_images
