/*
 * Connects image views to the raw pixel loops. A public function names its kernel, binds any
 * constants in a lambda and passes its views to `run`, which checks them against one size and then
 * expands them into starts and strides. Views meet kernel parameters by position alone, so sources
 * have to precede the destination in a `run` call. The maximum search does its own check, because
 * it returns a value and walks the rows itself.
 */
#include "imageops/ops.h"

#include <algorithm>
#include <tuple>

#include "kernels.h"

namespace imageops {

namespace {

// Raw start and stride in elements of a view that `check` has accepted.
template <class View>
auto raw(const View& v) {
    using Elem = typename decltype(v.data())::element_type;
    // View strides count bytes while the kernels step in elements, so a float stride of 40 becomes
    // 10. The division leaves no remainder because `check` refuses a float stride such as 18.
    return std::tuple{v.data().data(),
                      static_cast<kernels::Stride>(v.stride()) / static_cast<kernels::Stride>(sizeof(Elem))};
}

// Checks every view over `size`, in argument order so that the error concerns the first bad
// one, and only when all pass runs `kernel` with each view's start and stride, then width and
// height. Nothing is written when a check fails.
template <class Kernel, class... Views>
Result<void> run(ImageSize size, Kernel kernel, const Views&... views) {
    Result<void> ok;
    // The fold stops at the first view that fails, leaving that view's error in `ok`; the comma
    // stores the result and the cast supplies the truth value for &&.
    const bool all_fit = ((ok = check(views, size), static_cast<bool>(ok)) && ...);
    if (!all_fit) return ok;
    // Joining the pairs gives one flat argument list: two views become start, stride, start,
    // stride, ahead of width and height.
    std::apply([&](auto... args) { kernel(args..., size.width, size.height); },
               std::tuple_cat(raw(views)...));
    return {};
}

}  // namespace

// A number other than 0, 1 or 2, negative ones included, becomes HintAccurate without an error
// here; the float to byte `convert` is what refuses it.
RoundingMode rounding_mode_from(std::int32_t value) {
    switch (value) {
        case 0:
            return RoundingMode::Zero;
        case 1:
            return RoundingMode::Near;
        case 2:
            return RoundingMode::Financial;
        default:
            return RoundingMode::HintAccurate;
    }
}

Result<void> fill(std::uint8_t value, const MutImageView<std::uint8_t>& dst, ImageSize size) {
    return run(
        size, [&](auto... a) { kernels::fill_u8(a..., value); }, dst);
}

Result<void> fill(float value, const MutImageView<float>& dst, ImageSize size) {
    return run(
        size, [&](auto... a) { kernels::fill_f32(a..., value); }, dst);
}

Result<void> fill_masked(std::uint8_t value, const MutImageView<std::uint8_t>& dst, ImageSize size,
                         const ImageView<std::uint8_t>& mask) {
    // The mask comes last in the signature but first here, since kernels take sources before the
    // destination. A bad mask is therefore reported ahead of a bad destination.
    return run(
        size, [&](auto... a) { kernels::fill_masked_u8(a..., value); }, mask, dst);
}

Result<void> copy(const ImageView<float>& src, const MutImageView<float>& dst, ImageSize size) {
    return run(size, kernels::copy_f32, src, dst);
}

Result<void> convert(const ImageView<std::uint8_t>& src, const MutImageView<float>& dst, ImageSize size) {
    return run(size, kernels::convert_u8_f32, src, dst);
}

Result<void> convert(const ImageView<float>& src, const MutImageView<std::uint8_t>& dst, ImageSize size,
                     RoundingMode mode) {
    switch (mode) {
        case RoundingMode::Zero:
            return run(size, kernels::convert_f32_u8_zero, src, dst);
        case RoundingMode::Near:
            return run(size, kernels::convert_f32_u8_near, src, dst);
        case RoundingMode::Financial:
            return run(size, kernels::convert_f32_u8_financial, src, dst);
        case RoundingMode::HintAccurate:
            // Leaves the switch for the failure below without checking the views, so this mode
            // reports the rounding error even when a view is bad too.
            break;
    }
    return orvale::fail(status_error(status::round_mode_not_supported_err));
}

Result<void> add_weighted(const ImageView<std::uint8_t>& src, const MutImageView<float>& src_dst,
                          ImageSize size, float alpha) {
    return run(
        size, [&](auto... a) { kernels::add_weighted_u8_f32(a..., alpha); }, src, src_dst);
}

Result<void> add_weighted(const ImageView<float>& src, const MutImageView<float>& src_dst, ImageSize size,
                          float alpha) {
    return run(
        size, [&](auto... a) { kernels::add_weighted_f32(a..., alpha); }, src, src_dst);
}

Result<void> sqr(const MutImageView<float>& src_dst, ImageSize size) {
    return run(size, kernels::sqr_f32, src_dst);
}

Result<void> sqrt(const MutImageView<float>& src_dst, ImageSize size) {
    return run(size, kernels::sqrt_f32, src_dst);
}

Result<void> abs(const ImageView<float>& src, const MutImageView<float>& dst, ImageSize size) {
    return run(size, kernels::abs_f32, src, dst);
}

Result<void> sub(const ImageView<float>& src1, const ImageView<float>& src2, const MutImageView<float>& dst,
                 ImageSize size) {
    return run(size, kernels::sub_f32, src1, src2, dst);
}

Result<void> mul_c(float value, const MutImageView<float>& src_dst, ImageSize size) {
    return run(
        size, [&](auto... a) { kernels::mul_c_f32(a..., value); }, src_dst);
}

// Subtracts `src1` from `src2`, not the reverse, and stops at 0: sources 200 and 50 give 0, while
// 10 and 30 give 20.
Result<void> sub(const ImageView<std::uint8_t>& src1, const ImageView<std::uint8_t>& src2,
                 const MutImageView<std::uint8_t>& dst, ImageSize size) {
    return run(size, kernels::sub_u8, src1, src2, dst);
}

Result<void> abs_diff(const ImageView<std::uint8_t>& src1, const ImageView<std::uint8_t>& src2,
                      const MutImageView<std::uint8_t>& dst, ImageSize size) {
    return run(size, kernels::abs_diff_u8, src1, src2, dst);
}

Result<void> compare_c_greater(const ImageView<std::uint8_t>& src, std::uint8_t value,
                               const MutImageView<std::uint8_t>& dst, ImageSize size) {
    return run(
        size, [&](auto... a) { kernels::compare_greater_u8(a..., value); }, src, dst);
}

Result<void> threshold_less_val(const MutImageView<std::uint8_t>& src_dst, ImageSize size,
                                std::uint8_t threshold, std::uint8_t value) {
    return run(
        size, [&](auto... a) { kernels::threshold_less_val_u8(a..., threshold, value); }, src_dst);
}

Result<MaxIndex> max_index(const ImageView<std::uint8_t>& src, ImageSize size) {
    ORVALE_TRY(check(src, size));
    const auto [start, stride] = raw(src);
    // A vectorised maximum per row; only a row that beats the best so far is searched for its
    // first position, so ties keep the earliest row and, within it, the leftmost column. Nothing
    // beats 255, so the scan ends at the first row that holds it.
    MaxIndex best{};
    // Below every byte value, so row 0 is accepted even when it holds only zeros and `best` comes
    // from a real pixel.
    int best_value = -1;
    for (int y = 0; y < size.height && best_value < 255; ++y) {
        const std::uint8_t* row = start + static_cast<kernels::Stride>(y) * stride;
        const int m = kernels::row_max_u8(row, size.width);
        if (m > best_value) {
            best_value = m;
            // The search cannot miss, because `m` was taken from this same row. With rows 3 9 9
            // and 9 1 0 it finds column 1 in row 0, and row 1 is never searched since 9 does not
            // beat 9.
            const auto x = std::find(row, row + size.width, static_cast<std::uint8_t>(m)) - row;
            best = MaxIndex{static_cast<std::uint8_t>(m), static_cast<std::int32_t>(x), y};
        }
    }
    return best;
}

}  // namespace imageops
