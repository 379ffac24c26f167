#include "lib/detect.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <orvale/log.h>

#include "image_result.h"

#include "hot_loop.h"

namespace image_tracker {
namespace {

using imageops::ImageSize;
using imageops::ImageView;
using imageops::Point;

struct DiffImages {
    const std::uint8_t* frame;
    std::int32_t frame_stride;
    const std::uint8_t* mean8;
    const std::uint8_t* mask;  // null: no mask
    std::uint8_t* cmp;
    std::uint8_t* diff;
    std::uint8_t* excess;
    std::uint8_t* row_max;
    std::int32_t* row_arg;
    int width;
    int height;
    std::uint8_t diff_threshold;
    bool find_row_maxima;
};

// One row of steps 1 to 3 of the detection: the difference by polarity, the mask, the raised
// comparison image and the excess over it. Everything stays in 8-bit lanes (max − min is the
// clamped or absolute difference) so that a vector holds 16 or 32 pixels.
template <ContrastPolarity P, bool Masked, bool UseCmp>
[[gnu::always_inline]] inline void diff_row(const std::uint8_t* __restrict f, const std::uint8_t* __restrict m8,
                                            const std::uint8_t* __restrict mask, std::uint8_t* __restrict cmp,
                                            std::uint8_t* __restrict diff, std::uint8_t* __restrict excess, int w,
                                            std::uint8_t threshold) {
    for (int x = 0; x < w; ++x) {
        const std::uint8_t a = f[x], b = m8[x];
        const std::uint8_t hi = a > b ? a : b;
        std::uint8_t d;
        if constexpr (P == ContrastPolarity::DetectLight) {
            d = static_cast<std::uint8_t>(hi - b);
        } else if constexpr (P == ContrastPolarity::DetectDark) {
            d = static_cast<std::uint8_t>(hi - a);
        } else {
            const std::uint8_t lo = a < b ? a : b;
            d = static_cast<std::uint8_t>(hi - lo);
        }
        if constexpr (Masked) d = mask[x] != 0 ? std::uint8_t{0} : d;
        diff[x] = d;
        if constexpr (UseCmp) {
            const std::uint8_t c = cmp[x] < threshold ? threshold : cmp[x];
            cmp[x] = c;
            const std::uint8_t top = d > c ? d : c;
            excess[x] = static_cast<std::uint8_t>(top - c);
        }
    }
}

// The largest value of a row and the column of its first occurrence.
[[gnu::always_inline]] inline void row_maximum(const std::uint8_t* __restrict p, int w, std::uint8_t& max,
                                               std::int32_t& arg) {
    std::uint8_t m = 0;
    for (int x = 0; x < w; ++x) m = p[x] > m ? p[x] : m;
    const void* at = std::memchr(p, m, static_cast<std::size_t>(w));
    max = m;
    arg = at ? static_cast<std::int32_t>(static_cast<const std::uint8_t*>(at) - p) : 0;
}

template <ContrastPolarity P, bool Masked, bool UseCmp>
[[gnu::always_inline]] inline void diff_image(const DiffImages& im) {
    for (int y = 0; y < im.height; ++y) {
        const std::size_t o = static_cast<std::size_t>(y) * static_cast<std::size_t>(im.width);
        const std::uint8_t* f = im.frame + static_cast<std::size_t>(y) * static_cast<std::size_t>(im.frame_stride);
        diff_row<P, Masked, UseCmp>(f, im.mean8 + o, Masked ? im.mask + o : nullptr, im.cmp + o, im.diff + o,
                                    im.excess + o, im.width, im.diff_threshold);
        if (im.find_row_maxima) {
            row_maximum((UseCmp ? im.excess : im.diff) + o, im.width, im.row_max[y], im.row_arg[y]);
        }
    }
}

template <ContrastPolarity P>
[[gnu::always_inline]] inline void diff_image_for(const DiffImages& im, bool use_cmp) {
    if (im.mask) {
        if (use_cmp) diff_image<P, true, true>(im); else diff_image<P, true, false>(im);
    } else {
        if (use_cmp) diff_image<P, false, true>(im); else diff_image<P, false, false>(im);
    }
}

ORVALE_HOT_LOOP void make_diff_image(const DiffImages& im, ContrastPolarity polarity, bool use_cmp) {
    switch (polarity) {
        case ContrastPolarity::DetectLight: diff_image_for<ContrastPolarity::DetectLight>(im, use_cmp); break;
        case ContrastPolarity::DetectDark: diff_image_for<ContrastPolarity::DetectDark>(im, use_cmp); break;
        case ContrastPolarity::DetectAbsDiff: diff_image_for<ContrastPolarity::DetectAbsDiff>(im, use_cmp); break;
    }
}

// The clearing threshold's share of the peak: v × fraction in 32-bit float, truncated toward
// zero and held to 0..255 (NaN counts as 0), so that a fraction above 1 or below 0 cannot wrap
// around to a small or large threshold.
std::uint8_t clear_share(std::uint8_t v, float fraction) {
    float q = static_cast<float>(v) * fraction;
    if (!(q > 0.0f)) return 0;
    if (q >= 255.0f) return 255;
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(q));
}

// Timing stamps of the trace record, kept only while trace logging is on.
struct Stamps {
    bool on = false;
    std::chrono::steady_clock::time_point start;
    std::vector<double> pass, peak, window, threshold, moments, record;
    double now() const { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(); }
};

}  // namespace

Result<void> detect_points(BackgroundModel& model, std::uint64_t n, const ImageView<std::uint8_t>& frame,
                           const TrackingConfig& config, const imageops::ImageBuffer<std::uint8_t>* mask,
                           std::vector<Detection>& out) {
    out.clear();
    Stamps st;
    st.on = tracker_log()->should_log(spdlog::level::trace);
    if (st.on) st.start = std::chrono::steady_clock::now();
    auto stamp = [&](std::vector<double>& list) {
        if (st.on) list.push_back(st.now());
    };

    const ImageSize size = model.region_size;
    const int w = size.width, h = size.height;
    ORVALE_TRY(img(imageops::check(frame, size)));
    if (mask && mask->size() != size) {
        return orvale::fail(from_imageops(imageops::status_error(imageops::status::size_err)));
    }

    // Steps 1 to 3 in one pass: the difference image, the mask, the raised comparison image, and
    // for the peak search the excess over it with each row's maximum.
    DiffImages im{frame.data().data(),
                  frame.stride(),
                  model.mean8.data().data(),
                  mask ? mask->data().data() : nullptr,
                  model.cmp.data().data(),
                  model.diff.data().data(),
                  model.excess.data().data(),
                  model.row_max.data(),
                  model.row_arg.data(),
                  w,
                  h,
                  config.diff_threshold,
                  config.max_num_points > 0};
    make_diff_image(im, config.polarity, config.use_cmp);
    double t123 = st.on ? st.now() : 0.0;

    // The image the peaks are searched in. A pass only ever clears pixels of its window, so a
    // row's maximum can change only when its first occurrence lay in that window; only those
    // rows are scanned again. The result is the first maximum in row-major order, as a scan of
    // the whole image would find it.
    auto& searched = config.use_cmp ? model.excess : model.diff;
    std::uint8_t* s = searched.data().data();
    std::uint8_t* d = model.diff.data().data();
    const int f = config.feature_window_size;

    for (int pass = 0; pass < config.max_num_points; ++pass) {
        stamp(st.pass);
        // Peak: the first row holding the largest row maximum.
        int py = 0;
        std::uint8_t best = model.row_max[0];
        for (int y = 1; y < h; ++y) {
            if (model.row_max[static_cast<std::size_t>(y)] > best) {
                best = model.row_max[static_cast<std::size_t>(y)];
                py = y;
            }
        }
        const int px = model.row_arg[static_cast<std::size_t>(py)];
        const std::uint8_t v = d[static_cast<std::size_t>(py) * static_cast<std::size_t>(w) + static_cast<std::size_t>(px)];
        if (config.use_cmp) {
            stamp(st.peak);
            if (best == 0) break;
        } else if (v < config.diff_threshold) {
            break;
        }

        stamp(st.window);
        const int left = std::max(px - f, 0), right = std::min(px + f, w - 1);
        const int top = std::max(py - f, 0), bottom = std::min(py + f, h - 1);
        const ImageSize wsize{right - left + 1, bottom - top + 1};
        auto window = ORVALE_TRY(img(model.diff.mut_view().sub_view(Point{left, top}, wsize)));

        const std::uint8_t t = std::max(config.despeckle_threshold, clear_share(v, config.clear_fraction));
        ORVALE_TRY(img(imageops::threshold_less_val(window, wsize, t, 0)));
        stamp(st.threshold);

        ORVALE_TRY(img(model.moment_state.compute(window.as_view())));
        const double m00 = ORVALE_TRY(img(model.moment_state.spatial_moment(0, 0, 0, Point{0, 0})));
        stamp(st.moments);
        if (m00 == 0) break;
        const double m10 = ORVALE_TRY(img(model.moment_state.spatial_moment(1, 0, 0, Point{0, 0})));
        const double m01 = ORVALE_TRY(img(model.moment_state.spatial_moment(0, 1, 0, Point{0, 0})));
        const double mu11 = ORVALE_TRY(img(model.moment_state.central_moment(1, 1, 0)));
        const double mu20 = ORVALE_TRY(img(model.moment_state.central_moment(2, 0, 0)));
        const double mu02 = ORVALE_TRY(img(model.moment_state.central_moment(0, 2, 0)));

        Detection det;
        if (mu11 != 0) {
            const double dd = std::sqrt((mu20 - mu02) * (mu20 - mu02) + 4.0 * mu11 * mu11);
            const double l1 = (mu20 + mu02 - dd) / 2.0;
            const double l2 = (mu20 + mu02 + dd) / 2.0;
            const double tt = mu02 - mu20 - dd;
            const double slope = 1.0 / (tt / (-2.0 * mu11));
            det.slope_eccentricity = std::pair{slope, l2 / l1};
        }
        const std::size_t at = static_cast<std::size_t>(py) * static_cast<std::size_t>(w) + static_cast<std::size_t>(px);
        det.x = left + m10 / m00;
        det.y = top + m01 / m00;
        det.area = m00;
        det.peak_x = px;
        det.peak_y = py;
        det.mean_at_peak = model.mean.data()[at];
        det.meansq_at_peak = model.meansq.data()[at];
        det.peak_diff = v;
        det.raw_value = frame.row(py)[static_cast<std::size_t>(px)];
        stamp(st.record);
        out.push_back(std::move(det));

        // Blank the window so the next pass cannot find this feature again. The excess there is
        // then 0 as well (0 minus anything, clamped).
        ORVALE_TRY(img(imageops::fill(std::uint8_t{0}, window, wsize)));
        if (config.use_cmp) {
            auto ewin = ORVALE_TRY(img(model.excess.mut_view().sub_view(Point{left, top}, wsize)));
            ORVALE_TRY(img(imageops::fill(std::uint8_t{0}, ewin, wsize)));
        }
        for (int y = top; y <= bottom; ++y) {
            const auto yi = static_cast<std::size_t>(y);
            if (model.row_arg[yi] >= left && model.row_arg[yi] <= right) {
                row_maximum(s + yi * static_cast<std::size_t>(w), w, model.row_max[yi], model.row_arg[yi]);
            }
        }
    }

    if (st.on) {
        auto list = [](const std::vector<double>& l) { return fmt::format("[{:.1f}]", fmt::join(l, ", ")); };
        SPDLOG_LOGGER_TRACE(tracker_log(), "frame {}: {:.1f} {:.1f} {:.1f} qe4 {} qe5 {} qe6 {} qe7 {} qe8 {} qe9 {}", n,
                            t123, t123, t123, list(st.pass), list(st.peak), list(st.window), list(st.threshold),
                            list(st.moments), list(st.record));
    }
    return {};
}

}  // namespace image_tracker
