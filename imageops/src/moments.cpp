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
        case 0: return AlgorithmHint::None;
        case 1: return AlgorithmHint::Fast;
        default: return AlgorithmHint::Accurate;
    }
}

Result<void> MomentState::compute(const ImageView<std::uint8_t>& src) {
    ORVALE_TRY(check(src, src.size()));
    const int w = src.width();
    const int h = src.height();

    // First pass: per row Σ x^p I for p = 0..3, then weighted by powers of y. Every product and
    // partial sum is an integer well below 2^53 for the window sizes the tracker uses, so these
    // sums are exact there.
    std::array<double, 10> m{};
    for (int y = 0; y < h; ++y) {
        const auto row = src.row(y);
        double r0 = 0, r1 = 0, r2 = 0, r3 = 0;
        for (int x = 0; x < w; ++x) {
            const double v = row[static_cast<std::size_t>(x)];
            const double xd = x;
            r0 += v;
            r1 += xd * v;
            r2 += xd * xd * v;
            r3 += xd * xd * xd * v;
        }
        const double yd = y;
        m[slot(0, 0)] += r0;
        m[slot(1, 0)] += r1;
        m[slot(2, 0)] += r2;
        m[slot(3, 0)] += r3;
        m[slot(0, 1)] += yd * r0;
        m[slot(1, 1)] += yd * r1;
        m[slot(2, 1)] += yd * r2;
        m[slot(0, 2)] += yd * yd * r0;
        m[slot(1, 2)] += yd * yd * r1;
        m[slot(0, 3)] += yd * yd * yd * r0;
    }

    // Second pass about the centroid. An all-zero view has every moment 0; taking the centroid
    // at the origin then keeps the central moments 0 instead of NaN.
    const double m00 = m[slot(0, 0)];
    const double cx = m00 != 0 ? m[slot(1, 0)] / m00 : 0.0;
    const double cy = m00 != 0 ? m[slot(0, 1)] / m00 : 0.0;
    std::array<double, 10> c{};
    for (int y = 0; y < h; ++y) {
        const auto row = src.row(y);
        double r0 = 0, r1 = 0, r2 = 0, r3 = 0;
        for (int x = 0; x < w; ++x) {
            const double v = row[static_cast<std::size_t>(x)];
            const double dx = x - cx;
            r0 += v;
            r1 += dx * v;
            r2 += dx * dx * v;
            r3 += dx * dx * dx * v;
        }
        const double dy = y - cy;
        c[slot(0, 0)] += r0;
        c[slot(1, 0)] += r1;
        c[slot(2, 0)] += r2;
        c[slot(3, 0)] += r3;
        c[slot(0, 1)] += dy * r0;
        c[slot(1, 1)] += dy * r1;
        c[slot(2, 1)] += dy * r2;
        c[slot(0, 2)] += dy * dy * r0;
        c[slot(1, 2)] += dy * dy * r1;
        c[slot(0, 3)] += dy * dy * dy * r0;
    }

    spatial_ = m;
    central_ = c;
    computed_ = true;
    return {};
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
            sum += binomial[m_ord][i] * binomial[n_ord][j] * power(offset.x, m_ord - i) * power(offset.y, n_ord - j) *
                   spatial_[static_cast<std::size_t>(slot(i, j))];
        }
    }
    return sum;
}

Result<double> MomentState::central_moment(std::int32_t m_ord, std::int32_t n_ord, std::int32_t channel) const {
    if (!computed_) return orvale::fail(ImageOpsError::from_kind(MomentStateNotInitialized{}));
    if (!valid_order(m_ord, n_ord, channel)) return orvale::fail(status_error(status::bad_arg_err));
    return central_[static_cast<std::size_t>(slot(m_ord, n_ord))];
}

}  // namespace imageops
