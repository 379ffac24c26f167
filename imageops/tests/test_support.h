// Small helpers for building hand-made images in the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "imageops/image.h"

namespace imageops::test {

// An 8-bit image with `pad` extra bytes at the end of every row, filled with `pad_value`, so
// that an operation which steps rows by the width instead of the stride, or writes past the
// width, shows up.
struct PaddedU8 {
    int width;
    int height;
    int stride;
    std::vector<std::uint8_t> bytes;

    // Pixels 0, padding 0xEE. (No padding-value argument here: a braced single value must pick
    // the pixel-list constructor.)
    PaddedU8(int w, int h, int pad)
        : PaddedU8(w, h, pad, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h))) {}
    PaddedU8(int w, int h, int pad, const std::vector<std::uint8_t>& rows, std::uint8_t pad_value = 0xEE)
        : width(w), height(h), stride(w + pad), bytes(static_cast<std::size_t>(stride * h), pad_value) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) at(x, y) = rows[static_cast<std::size_t>(y * w + x)];
    }
    std::uint8_t& at(int x, int y) { return bytes[static_cast<std::size_t>(y * stride + x)]; }
    ImageView<std::uint8_t> view() const { return {bytes, stride, width, height}; }
    MutImageView<std::uint8_t> mut_view() { return {bytes, stride, width, height}; }
    ImageSize size() const { return {width, height}; }
    // The values inside the image, row by row, without the padding.
    std::vector<std::uint8_t> pixels() const {
        std::vector<std::uint8_t> out;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) out.push_back(bytes[static_cast<std::size_t>(y * stride + x)]);
        return out;
    }
    bool padding_is(std::uint8_t v) const {
        for (int y = 0; y < height; ++y)
            for (int x = width; x < stride; ++x)
                if (bytes[static_cast<std::size_t>(y * stride + x)] != v) return false;
        return true;
    }
};

// The same for float pixels; `pad` counts elements.
struct PaddedF32 {
    int width;
    int height;
    int stride_elems;
    std::vector<float> elems;

    // Pixels 0, padding −777.
    PaddedF32(int w, int h, int pad)
        : PaddedF32(w, h, pad, std::vector<float>(static_cast<std::size_t>(w * h))) {}
    PaddedF32(int w, int h, int pad, const std::vector<float>& rows)
        : width(w),
          height(h),
          stride_elems(w + pad),
          elems(static_cast<std::size_t>(stride_elems * h), -777.0f) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) at(x, y) = rows[static_cast<std::size_t>(y * w + x)];
    }
    float& at(int x, int y) { return elems[static_cast<std::size_t>(y * stride_elems + x)]; }
    ImageView<float> view() const { return {elems, stride_elems * 4, width, height}; }
    MutImageView<float> mut_view() { return {elems, stride_elems * 4, width, height}; }
    ImageSize size() const { return {width, height}; }
    std::vector<float> pixels() const {
        std::vector<float> out;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                out.push_back(elems[static_cast<std::size_t>(y * stride_elems + x)]);
        return out;
    }
    bool padding_is(float v) const {
        for (int y = 0; y < height; ++y)
            for (int x = width; x < stride_elems; ++x)
                if (elems[static_cast<std::size_t>(y * stride_elems + x)] != v) return false;
        return true;
    }
};

// The status of a failed result, or 0.
template <class R>
std::int32_t status_of(const R& r) {
    if (r) return 0;
    const auto* k = r.error().template kind_if<IppStatusError>();
    return k ? k->status : 1;
}

}  // namespace imageops::test
