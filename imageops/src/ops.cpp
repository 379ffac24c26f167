#include "imageops/ops.h"

#include <algorithm>

#include "kernels.h"

namespace imageops {

namespace {

// Raw start and stride in elements of a view that `check` has accepted.
template <class View>
auto raw(const View& v) {
    using Elem = typename decltype(v.data())::element_type;
    struct Raw {
        Elem* p;
        kernels::Stride s;
    };
    return Raw{v.data().data(), static_cast<kernels::Stride>(v.stride()) / static_cast<kernels::Stride>(sizeof(Elem))};
}

}  // namespace

RoundingMode rounding_mode_from(std::int32_t value) {
    switch (value) {
        case 0: return RoundingMode::Zero;
        case 1: return RoundingMode::Near;
        case 2: return RoundingMode::Financial;
        default: return RoundingMode::HintAccurate;
    }
}

Result<void> fill(std::uint8_t value, const MutImageView<std::uint8_t>& dst, ImageSize size) {
    ORVALE_TRY(check(dst, size));
    auto d = raw(dst);
    kernels::fill_u8(value, d.p, d.s, size.width, size.height);
    return {};
}

Result<void> fill(float value, const MutImageView<float>& dst, ImageSize size) {
    ORVALE_TRY(check(dst, size));
    auto d = raw(dst);
    kernels::fill_f32(value, d.p, d.s, size.width, size.height);
    return {};
}

Result<void> fill_masked(std::uint8_t value, const MutImageView<std::uint8_t>& dst, ImageSize size,
                         const ImageView<std::uint8_t>& mask) {
    ORVALE_TRY(check(dst, size));
    ORVALE_TRY(check(mask, size));
    auto d = raw(dst);
    auto m = raw(mask);
    kernels::fill_masked_u8(value, d.p, d.s, m.p, m.s, size.width, size.height);
    return {};
}

Result<void> copy(const ImageView<float>& src, const MutImageView<float>& dst, ImageSize size) {
    ORVALE_TRY(check(src, size));
    ORVALE_TRY(check(dst, size));
    auto s = raw(src);
    auto d = raw(dst);
    kernels::copy_f32(s.p, s.s, d.p, d.s, size.width, size.height);
    return {};
}

Result<void> convert(const ImageView<std::uint8_t>& src, const MutImageView<float>& dst, ImageSize size) {
    ORVALE_TRY(check(src, size));
    ORVALE_TRY(check(dst, size));
    auto s = raw(src);
    auto d = raw(dst);
    kernels::convert_u8_f32(s.p, s.s, d.p, d.s, size.width, size.height);
    return {};
}

Result<void> convert(const ImageView<float>& src, const MutImageView<std::uint8_t>& dst, ImageSize size,
                     RoundingMode mode) {
    ORVALE_TRY(check(src, size));
    ORVALE_TRY(check(dst, size));
    auto s = raw(src);
    auto d = raw(dst);
    switch (mode) {
        case RoundingMode::Zero:
            kernels::convert_f32_u8_zero(s.p, s.s, d.p, d.s, size.width, size.height);
            return {};
        case RoundingMode::Near:
            kernels::convert_f32_u8_near(s.p, s.s, d.p, d.s, size.width, size.height);
            return {};
        case RoundingMode::Financial:
            kernels::convert_f32_u8_financial(s.p, s.s, d.p, d.s, size.width, size.height);
            return {};
        case RoundingMode::HintAccurate:
            break;
    }
    return orvale::fail(status_error(status::round_mode_not_supported_err));
}

Result<void> add_weighted(const ImageView<std::uint8_t>& src, const MutImageView<float>& src_dst, ImageSize size,
                          float alpha) {
    ORVALE_TRY(check(src, size));
    ORVALE_TRY(check(src_dst, size));
    auto s = raw(src);
    auto d = raw(src_dst);
    kernels::add_weighted_u8_f32(s.p, s.s, d.p, d.s, size.width, size.height, alpha);
    return {};
}

Result<void> add_weighted(const ImageView<float>& src, const MutImageView<float>& src_dst, ImageSize size,
                          float alpha) {
    ORVALE_TRY(check(src, size));
    ORVALE_TRY(check(src_dst, size));
    auto s = raw(src);
    auto d = raw(src_dst);
    kernels::add_weighted_f32(s.p, s.s, d.p, d.s, size.width, size.height, alpha);
    return {};
}

Result<void> sqr(const MutImageView<float>& src_dst, ImageSize size) {
    ORVALE_TRY(check(src_dst, size));
    auto d = raw(src_dst);
    kernels::sqr_f32(d.p, d.s, size.width, size.height);
    return {};
}

Result<void> sqrt(const MutImageView<float>& src_dst, ImageSize size) {
    ORVALE_TRY(check(src_dst, size));
    auto d = raw(src_dst);
    kernels::sqrt_f32(d.p, d.s, size.width, size.height);
    return {};
}

Result<void> abs(const ImageView<float>& src, const MutImageView<float>& dst, ImageSize size) {
    ORVALE_TRY(check(src, size));
    ORVALE_TRY(check(dst, size));
    auto s = raw(src);
    auto d = raw(dst);
    kernels::abs_f32(s.p, s.s, d.p, d.s, size.width, size.height);
    return {};
}

Result<void> sub(const ImageView<float>& src1, const ImageView<float>& src2, const MutImageView<float>& dst,
                 ImageSize size) {
    ORVALE_TRY(check(src1, size));
    ORVALE_TRY(check(src2, size));
    ORVALE_TRY(check(dst, size));
    auto a = raw(src1);
    auto b = raw(src2);
    auto d = raw(dst);
    kernels::sub_f32(a.p, a.s, b.p, b.s, d.p, d.s, size.width, size.height);
    return {};
}

Result<void> mul_c(float value, const MutImageView<float>& src_dst, ImageSize size) {
    ORVALE_TRY(check(src_dst, size));
    auto d = raw(src_dst);
    kernels::mul_c_f32(value, d.p, d.s, size.width, size.height);
    return {};
}

Result<void> sub(const ImageView<std::uint8_t>& src1, const ImageView<std::uint8_t>& src2,
                 const MutImageView<std::uint8_t>& dst, ImageSize size) {
    ORVALE_TRY(check(src1, size));
    ORVALE_TRY(check(src2, size));
    ORVALE_TRY(check(dst, size));
    auto a = raw(src1);
    auto b = raw(src2);
    auto d = raw(dst);
    kernels::sub_u8(a.p, a.s, b.p, b.s, d.p, d.s, size.width, size.height);
    return {};
}

Result<void> abs_diff(const ImageView<std::uint8_t>& src1, const ImageView<std::uint8_t>& src2,
                      const MutImageView<std::uint8_t>& dst, ImageSize size) {
    ORVALE_TRY(check(src1, size));
    ORVALE_TRY(check(src2, size));
    ORVALE_TRY(check(dst, size));
    auto a = raw(src1);
    auto b = raw(src2);
    auto d = raw(dst);
    kernels::abs_diff_u8(a.p, a.s, b.p, b.s, d.p, d.s, size.width, size.height);
    return {};
}

Result<void> compare_c_greater(const ImageView<std::uint8_t>& src, std::uint8_t value,
                               const MutImageView<std::uint8_t>& dst, ImageSize size) {
    ORVALE_TRY(check(src, size));
    ORVALE_TRY(check(dst, size));
    auto s = raw(src);
    auto d = raw(dst);
    kernels::compare_greater_u8(s.p, s.s, value, d.p, d.s, size.width, size.height);
    return {};
}

Result<void> threshold_less_val(const MutImageView<std::uint8_t>& src_dst, ImageSize size, std::uint8_t threshold,
                                std::uint8_t value) {
    ORVALE_TRY(check(src_dst, size));
    auto d = raw(src_dst);
    kernels::threshold_less_val_u8(d.p, d.s, size.width, size.height, threshold, value);
    return {};
}

Result<MaxIndex> max_index(const ImageView<std::uint8_t>& src, ImageSize size) {
    ORVALE_TRY(check(src, size));
    auto s = raw(src);
    // A vectorised maximum per row; only a row that beats the best so far is searched for its
    // first position, so ties keep the earliest row and, within it, the leftmost column.
    MaxIndex best{};
    int best_value = -1;
    for (int y = 0; y < size.height && best_value < 255; ++y) {
        const std::uint8_t* row = s.p + static_cast<kernels::Stride>(y) * s.s;
        const int m = kernels::row_max_u8(row, size.width);
        if (m > best_value) {
            best_value = m;
            const auto x = std::find(row, row + size.width, static_cast<std::uint8_t>(m)) - row;
            best = MaxIndex{static_cast<std::uint8_t>(m), static_cast<std::int32_t>(x), y};
        }
    }
    return best;
}

}  // namespace imageops
