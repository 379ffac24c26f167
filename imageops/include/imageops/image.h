// Single-channel images of 8-bit or 32-bit float pixels, and borrowed views of them (or of
// camera frames). Sizes and strides are signed 32-bit; strides count bytes between row starts.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <orvale/result.h>

#include "imageops/error.h"

namespace imageops {

template <class T>
using Result = orvale::Result<T, ImageOpsError>;

// The two pixel types the operations work on.
template <class T>
concept Pixel = std::same_as<T, std::uint8_t> || std::same_as<T, float>;

// Width and height in pixels, width first.
struct ImageSize {
    std::int32_t width = 0;
    std::int32_t height = 0;

    constexpr ImageSize() = default;
    constexpr ImageSize(std::int32_t w, std::int32_t h) : width(w), height(h) {}
    friend constexpr bool operator==(const ImageSize&, const ImageSize&) = default;
};

// A position in pixels: column x, row y.
struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend constexpr bool operator==(const Point&, const Point&) = default;
};

// A read-only view: `data` runs from the view's first pixel to the end of the underlying buffer;
// `stride` is the byte distance between row starts of that buffer. Construction checks nothing;
// every operation checks that the rectangle it works on lies inside `data`.
template <Pixel T>
class ImageView {
public:
    ImageView(std::span<const T> data, std::int32_t stride, std::int32_t width, std::int32_t height)
        : data_(data), stride_(stride), width_(width), height_(height) {}

    std::span<const T> data() const { return data_; }
    std::int32_t stride() const { return stride_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    ImageSize size() const { return {width_, height_}; }

    // The `width` pixels of row y. The view must be valid (see `check`) and y inside it.
    std::span<const T> row(std::int32_t y) const {
        return data_.subspan(static_cast<std::size_t>(y) * static_cast<std::size_t>(stride_) / sizeof(T),
                             static_cast<std::size_t>(width_));
    }
    // The view of the `size` rectangle whose top-left pixel is `at`; size_err unless the
    // rectangle lies inside this view, and the errors of `check` for this view.
    Result<ImageView> sub_view(Point at, ImageSize size) const;

private:
    std::span<const T> data_;
    std::int32_t stride_;
    std::int32_t width_;
    std::int32_t height_;
};

// A writable view, laid out like ImageView.
template <Pixel T>
class MutImageView {
public:
    MutImageView(std::span<T> data, std::int32_t stride, std::int32_t width, std::int32_t height)
        : data_(data), stride_(stride), width_(width), height_(height) {}

    std::span<T> data() const { return data_; }
    std::int32_t stride() const { return stride_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    ImageSize size() const { return {width_, height_}; }

    std::span<T> row(std::int32_t y) const {
        return data_.subspan(static_cast<std::size_t>(y) * static_cast<std::size_t>(stride_) / sizeof(T),
                             static_cast<std::size_t>(width_));
    }
    Result<MutImageView> sub_view(Point at, ImageSize size) const;

    operator ImageView<T>() const { return ImageView<T>(data_, stride_, width_, height_); }
    ImageView<T> as_view() const { return *this; }

private:
    std::span<T> data_;
    std::int32_t stride_;
    std::int32_t width_;
    std::int32_t height_;
};

// Checks that a view can be read or written over `size`: data present (null_ptr_err), size at
// least 1 × 1 and within the view (size_err), stride positive, a whole number of elements and
// at least one row of `size` (step_err), and data long enough for (height − 1) rows of stride
// plus one row of width (size_err).
template <Pixel T>
Result<void> check(const ImageView<T>& view, ImageSize size);
template <Pixel T>
Result<void> check(const MutImageView<T>& view, ImageSize size);

// An owned image: width × height pixels, rows top to bottom without padding (stride = width ×
// element size), on a 64-byte boundary. Move-only.
template <Pixel T>
class ImageBuffer {
public:
    // An image of that size with every pixel set to `fill`; size_err for a width or height below
    // 1, mem_alloc_err when the image cannot be held.
    static Result<ImageBuffer> create(std::int32_t width, std::int32_t height, T fill);
    // A float image of the view's size holding each 8-bit pixel converted exactly.
    static Result<ImageBuffer> from_u8(const ImageView<std::uint8_t>& src) requires std::same_as<T, float>;

    ImageBuffer(ImageBuffer&&) noexcept = default;
    ImageBuffer& operator=(ImageBuffer&&) noexcept = default;
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;

    ImageSize size() const { return size_; }
    std::int32_t width() const { return size_.width; }
    std::int32_t height() const { return size_.height; }
    std::int32_t stride() const { return stride_; }
    std::span<const T> data() const { return {pixels_.get(), len()}; }
    std::span<T> data() { return {pixels_.get(), len()}; }
    ImageView<T> view() const { return ImageView<T>(data(), stride_, size_.width, size_.height); }
    MutImageView<T> mut_view() { return MutImageView<T>(data(), stride_, size_.width, size_.height); }

private:
    struct AlignedFree {
        void operator()(T* p) const noexcept;
    };
    ImageBuffer(std::unique_ptr<T[], AlignedFree> pixels, ImageSize size)
        : pixels_(std::move(pixels)),
          size_(size),
          stride_(size.width * static_cast<std::int32_t>(sizeof(T))) {}
    std::size_t len() const {
        return static_cast<std::size_t>(size_.width) * static_cast<std::size_t>(size_.height);
    }

    std::unique_ptr<T[], AlignedFree> pixels_;
    ImageSize size_;
    std::int32_t stride_;
};

}  // namespace imageops
