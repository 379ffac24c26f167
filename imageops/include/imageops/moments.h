// Image moments up to the third order of an 8-bit single-channel view.
#pragma once

#include <array>
#include <cstdint>

#include "imageops/error.h"
#include "imageops/image.h"

namespace imageops {

// The precision hint a moment state is made with. The computation is the same for every hint
// (sums in 64-bit float); the hint is kept for callers that state it.
enum class AlgorithmHint : std::uint8_t { None = 0, Fast = 1, Accurate = 2 };
// 0 → None, 1 → Fast, anything else → Accurate.
AlgorithmHint algorithm_hint_from(std::int32_t value);

// The moments of the last view computed into it. Central moments are summed about the
// centroid directly (not derived from the spatial ones), so that a feature symmetric about an
// axis gives exactly 0 for the mixed moment.
class MomentState {
public:
    explicit MomentState(AlgorithmHint hint) : hint_(hint) {}

    // Computes the spatial and central moments with p + q ≤ 3 of the whole view (origin at its
    // top-left pixel) and marks the state as computed. On failure the state is unchanged.
    Result<void> compute(const ImageView<std::uint8_t>& src);

    // Σ (x + offset.x)^m_ord × (y + offset.y)^n_ord × I(x, y) of the last computed view.
    // MomentStateNotInitialized before any compute; bad_arg_err for m_ord + n_ord > 3, a negative
    // order, or a channel other than 0.
    Result<double> spatial_moment(std::int32_t m_ord, std::int32_t n_ord, std::int32_t channel,
                                  Point offset) const;
    // Σ (x − x̄)^m_ord × (y − ȳ)^n_ord × I(x, y), x̄ = M10 / M00, ȳ = M01 / M00 (all 0 for an
    // all-zero view). Errors as for spatial_moment.
    Result<double> central_moment(std::int32_t m_ord, std::int32_t n_ord, std::int32_t channel) const;

    bool computed() const { return computed_; }
    AlgorithmHint hint() const { return hint_; }

private:
    // Index of (p, q) with p + q ≤ 3 in the tables below.
    static constexpr int slot(int p, int q) { return (p + q) * (p + q + 1) / 2 + q; }
    // Σ (x − cx)^p (y − cy)^q I(x, y) for p + q ≤ 3, by slot.
    static std::array<double, 10> moments_about(const ImageView<std::uint8_t>& src, double cx, double cy);

    AlgorithmHint hint_;
    bool computed_ = false;
    std::array<double, 10> spatial_{};  // about the view's top-left pixel
    std::array<double, 10> central_{};
};

}  // namespace imageops
