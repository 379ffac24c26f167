#include "imageops/moments.h"

namespace imageops {

namespace {

bool valid_order(std::int32_t p, std::int32_t q, std::int32_t channel) {
    return p >= 0 && q >= 0 && p + q <= 3 && channel == 0;
}

double power(double base, int exp) {
    double r = 1.0;
    for (int i = 0; i < exp; ++i) r *= base;
    return r;
}

constexpr double binomial[4][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 1, 0}, {1, 3, 3, 1}};

}  // namespace

AlgorithmHint algorithm_hint_from(std::int32_t value) {
    switch (value) {
        case 0:
            return AlgorithmHint::None;
        case 1:
            return AlgorithmHint::Fast;
        default:
            return AlgorithmHint::Accurate;
    }
}

Result<void> MomentState::compute(const ImageView<std::uint8_t>& src) {
    ORVALE_TRY(check(src, src.size()));
    // The spatial moments are the moments about the view's origin. Every product and partial sum
    // there is an integer well below 2^53 for the window sizes the tracker uses, so they are exact.
    const auto m = moments_about(src, 0.0, 0.0);
    // The central moments are summed about the centroid directly rather than derived from the
    // spatial ones, which would cancel: a feature symmetric about a row or column so gets exactly
    // 0 for the mixed moment. An all-zero view has every moment 0; taking the centroid at the
    // origin then keeps the central moments 0 instead of NaN.
    const double m00 = m[slot(0, 0)];
    const double cx = m00 != 0 ? m[slot(1, 0)] / m00 : 0.0;
    const double cy = m00 != 0 ? m[slot(0, 1)] / m00 : 0.0;
    central_ = moments_about(src, cx, cy);
    spatial_ = m;
    computed_ = true;
    return {};
}

std::array<double, 10> MomentState::moments_about(const ImageView<std::uint8_t>& src, double cx, double cy) {
    // Per row Σ dx^p I for p = 0..3, then weighted by powers of dy.
    std::array<double, 10> m{};
    for (int y = 0; y < src.height(); ++y) {
        const auto row = src.row(y);
        double r0 = 0, r1 = 0, r2 = 0, r3 = 0;
        for (int x = 0; x < src.width(); ++x) {
            const double v = row[static_cast<std::size_t>(x)];
            const double dx = x - cx;
            r0 += v;
            r1 += dx * v;
            r2 += dx * dx * v;
            r3 += dx * dx * dx * v;
        }
        const double dy = y - cy;
        m[slot(0, 0)] += r0;
        m[slot(1, 0)] += r1;
        m[slot(2, 0)] += r2;
        m[slot(3, 0)] += r3;
        m[slot(0, 1)] += dy * r0;
        m[slot(1, 1)] += dy * r1;
        m[slot(2, 1)] += dy * r2;
        m[slot(0, 2)] += dy * dy * r0;
        m[slot(1, 2)] += dy * dy * r1;
        m[slot(0, 3)] += dy * dy * dy * r0;
    }
    return m;
}

Result<double> MomentState::spatial_moment(std::int32_t m_ord, std::int32_t n_ord, std::int32_t channel,
                                           Point offset) const {
    if (!computed_) return orvale::fail(ImageOpsError::from_kind(MomentStateNotInitialized{}));
    if (!valid_order(m_ord, n_ord, channel)) return orvale::fail(status_error(status::bad_arg_err));
    // Σ (x + ox)^p (y + oy)^q I expanded binomially over the moments about the view's origin.
    // With a zero offset only the (p, q) term is non-zero, so the stored moment comes back exactly.
    double sum = 0.0;
    for (int i = 0; i <= m_ord; ++i) {
        for (int j = 0; j <= n_ord; ++j) {
            sum += binomial[m_ord][i] * binomial[n_ord][j] * power(offset.x, m_ord - i) *
                   power(offset.y, n_ord - j) * spatial_[static_cast<std::size_t>(slot(i, j))];
        }
    }
    return sum;
}

Result<double> MomentState::central_moment(std::int32_t m_ord, std::int32_t n_ord,
                                           std::int32_t channel) const {
    if (!computed_) return orvale::fail(ImageOpsError::from_kind(MomentStateNotInitialized{}));
    if (!valid_order(m_ord, n_ord, channel)) return orvale::fail(status_error(status::bad_arg_err));
    return central_[static_cast<std::size_t>(slot(m_ord, n_ord))];
}

}  // namespace imageops
