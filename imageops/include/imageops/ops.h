// Whole-image operations on single-channel 8-bit and float images. Each works over the
// rectangle `size` at the start of every view it is given; each view keeps its own stride.
// A view that cannot hold that rectangle gives an IppStatusError (see `check` in image.h) and
// nothing is written. "In place" operations read and write the same view (`src_dst`).
#pragma once

#include <cstdint>

#include "imageops/error.h"
#include "imageops/image.h"

namespace imageops {

// Rounding of float-to-integer conversion: toward zero, to nearest with halves to even, to
// nearest with halves away from zero. HintAccurate stands for every other requested value and
// is not offered by the conversion (round_mode_not_supported_err).
enum class RoundingMode : std::int32_t { Zero = 0, Near = 1, Financial = 2, HintAccurate = 16 };
// 0 → Zero, 1 → Near, 2 → Financial, anything else → HintAccurate.
RoundingMode rounding_mode_from(std::int32_t value);

// dst := value.
Result<void> fill(std::uint8_t value, const MutImageView<std::uint8_t>& dst, ImageSize size);
Result<void> fill(float value, const MutImageView<float>& dst, ImageSize size);

// dst := value where mask is not 0; other pixels unchanged.
Result<void> fill_masked(std::uint8_t value, const MutImageView<std::uint8_t>& dst, ImageSize size,
                         const ImageView<std::uint8_t>& mask);

// dst := src.
Result<void> copy(const ImageView<float>& src, const MutImageView<float>& dst, ImageSize size);

// dst := src, exact (0 to 255).
Result<void> convert(const ImageView<std::uint8_t>& src, const MutImageView<float>& dst, ImageSize size);

// dst := src rounded by `mode` and clamped to 0..255; NaN gives 0, infinities clamp.
Result<void> convert(const ImageView<float>& src, const MutImageView<std::uint8_t>& dst, ImageSize size,
                     RoundingMode mode);

// Running weighted average, in place: src_dst := src_dst × (1 − alpha) + src × alpha, in 32-bit
// float, (1 − alpha) rounded to float once.
Result<void> add_weighted(const ImageView<std::uint8_t>& src, const MutImageView<float>& src_dst,
                          ImageSize size, float alpha);
Result<void> add_weighted(const ImageView<float>& src, const MutImageView<float>& src_dst, ImageSize size,
                          float alpha);

// src_dst := src_dst², in place.
Result<void> sqr(const MutImageView<float>& src_dst, ImageSize size);

// src_dst := √src_dst, in place (a negative pixel becomes NaN).
Result<void> sqrt(const MutImageView<float>& src_dst, ImageSize size);

// dst := |src|.
Result<void> abs(const ImageView<float>& src, const MutImageView<float>& dst, ImageSize size);

// dst := src2 − src1. Note the order: the FIRST source is subtracted from the SECOND.
Result<void> sub(const ImageView<float>& src1, const ImageView<float>& src2, const MutImageView<float>& dst,
                 ImageSize size);

// src_dst := src_dst × value, in place.
Result<void> mul_c(float value, const MutImageView<float>& src_dst, ImageSize size);

// dst := src2 − src1 clamped to 0..255 (a negative difference gives 0). As for the float
// subtraction, the FIRST source is subtracted from the SECOND.
Result<void> sub(const ImageView<std::uint8_t>& src1, const ImageView<std::uint8_t>& src2,
                 const MutImageView<std::uint8_t>& dst, ImageSize size);

// dst := |src1 − src2|.
Result<void> abs_diff(const ImageView<std::uint8_t>& src1, const ImageView<std::uint8_t>& src2,
                      const MutImageView<std::uint8_t>& dst, ImageSize size);

// dst := 255 where src > value, else 0.
Result<void> compare_c_greater(const ImageView<std::uint8_t>& src, std::uint8_t value,
                               const MutImageView<std::uint8_t>& dst, ImageSize size);

// In place: src_dst := value where src_dst < threshold; other pixels unchanged.
Result<void> threshold_less_val(const MutImageView<std::uint8_t>& src_dst, ImageSize size,
                                std::uint8_t threshold, std::uint8_t value);

// The largest value and the column (x) and row (y) of its first occurrence, scanning rows from
// the top and each row from the left.
struct MaxIndex {
    std::uint8_t value = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend constexpr bool operator==(const MaxIndex&, const MaxIndex&) = default;
};
Result<MaxIndex> max_index(const ImageView<std::uint8_t>& src, ImageSize size);

}  // namespace imageops
