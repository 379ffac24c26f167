#include "lib/detect.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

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

// One row of the difference image by polarity, with the mask applied, the comparison image
// raised to the threshold and the excess over it. Everything stays in 8-bit lanes (max − min is the
// clamped or absolute difference) so that a vector holds 16 or 32 pixels.
template <ContrastPolarity P, bool Masked, bool UseCmp>
[[gnu::always_inline]] inline void diff_row(const std::uint8_t* __restrict f,
                                            const std::uint8_t* __restrict m8,
                                            const std::uint8_t* __restrict mask, std::uint8_t* __restrict cmp,
                                            std::uint8_t* __restrict diff, std::uint8_t* __restrict excess,
                                            int w, std::uint8_t threshold) {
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
        const std::uint8_t* f =
            im.frame + static_cast<std::size_t>(y) * static_cast<std::size_t>(im.frame_stride);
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
        if (use_cmp)
            diff_image<P, true, true>(im);
        else
            diff_image<P, true, false>(im);
    } else {
        if (use_cmp)
            diff_image<P, false, true>(im);
        else
            diff_image<P, false, false>(im);
    }
}

ORVALE_HOT_LOOP void make_diff_image(const DiffImages& im, ContrastPolarity polarity, bool use_cmp) {
    switch (polarity) {
        case ContrastPolarity::DetectLight:
            diff_image_for<ContrastPolarity::DetectLight>(im, use_cmp);
            break;
        case ContrastPolarity::DetectDark:
            diff_image_for<ContrastPolarity::DetectDark>(im, use_cmp);
            break;
        case ContrastPolarity::DetectAbsDiff:
            diff_image_for<ContrastPolarity::DetectAbsDiff>(im, use_cmp);
            break;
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
    double diff_done = 0;
    std::vector<double> pass, peak, window, threshold, moments, record;
    double now() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    void stamp(std::vector<double>& list) const {
        if (on) list.push_back(now());
    }
};

// The frame and the mask must have the model's size.
Result<void> check_sizes(const BackgroundModel& model, const ImageView<std::uint8_t>& frame,
                         const imageops::ImageBuffer<std::uint8_t>* mask) {
    ORVALE_TRY(img(imageops::check(frame, model.region_size)));
    if (mask && mask->size() != model.region_size) {
        return orvale::fail(from_imageops(imageops::status_error(imageops::status::size_err)));
    }
    return {};
}

// In one pass: the difference image by polarity, the mask, the comparison image raised to
// diff_threshold, and for the peak search the excess over it with each row's maximum.
void make_diff_images(BackgroundModel& model, const ImageView<std::uint8_t>& frame,
                      const TrackingConfig& config, const imageops::ImageBuffer<std::uint8_t>* mask) {
    DiffImages im{frame.data().data(),        frame.stride(),
                  model.mean8.data().data(),  mask ? mask->data().data() : nullptr,
                  model.cmp.data().data(),    model.diff.data().data(),
                  model.excess.data().data(), model.row_max.data(),
                  model.row_arg.data(),       model.region_size.width,
                  model.region_size.height,   config.diff_threshold,
                  config.max_num_points > 0};
    make_diff_image(im, config.polarity, config.use_cmp);
}

struct Peak {
    int x = 0;
    int y = 0;
    std::uint8_t diff = 0;  // the difference image's value there
};

// The first position of the largest value left in the searched image (the excess with use_cmp,
// else the difference), in row-major order; none when no point is left to find: the excess is
// 0 everywhere, or the difference is below diff_threshold.
std::optional<Peak> strongest_peak(const BackgroundModel& model, const TrackingConfig& config, Stamps& st) {
    const int h = model.region_size.height;
    int py = 0;
    std::uint8_t best = model.row_max[0];
    for (int y = 1; y < h; ++y) {
        if (model.row_max[static_cast<std::size_t>(y)] > best) {
            best = model.row_max[static_cast<std::size_t>(y)];
            py = y;
        }
    }
    const int px = model.row_arg[static_cast<std::size_t>(py)];
    const std::size_t at = static_cast<std::size_t>(py) * static_cast<std::size_t>(model.region_size.width) +
                           static_cast<std::size_t>(px);
    const std::uint8_t v = model.diff.data()[at];
    if (config.use_cmp) {
        st.stamp(st.peak);
        if (best == 0) return std::nullopt;
    } else if (v < config.diff_threshold) {
        return std::nullopt;
    }
    return Peak{px, py, v};
}

// The square of half-side f around the peak, cut at the image's edges; both ends included.
struct Window {
    int left, top, right, bottom;
    Point origin() const { return Point{left, top}; }
    ImageSize size() const { return ImageSize{right - left + 1, bottom - top + 1}; }
};

Window window_around(const Peak& p, int f, ImageSize image) {
    return Window{std::max(p.x - f, 0), std::max(p.y - f, 0), std::min(p.x + f, image.width - 1),
                  std::min(p.y + f, image.height - 1)};
}

// The feature's measures from the moments of its cleared window.
struct Moments {
    double m00, m10, m01, mu11, mu20, mu02;
};

// Clears the window's pixels of the difference image below the larger of despeckle_threshold and
// the peak's share, then takes the window's moments. None when nothing is left in the window.
Result<std::optional<Moments>> measure_window(BackgroundModel& model, const Window& win,
                                              std::uint8_t peak_diff, const TrackingConfig& config,
                                              Stamps& st) {
    auto window = ORVALE_TRY(img(model.diff.mut_view().sub_view(win.origin(), win.size())));
    const std::uint8_t t =
        std::max(config.despeckle_threshold, clear_share(peak_diff, config.clear_fraction));
    ORVALE_TRY(img(imageops::threshold_less_val(window, win.size(), t, 0)));
    st.stamp(st.threshold);

    auto& ms = model.moment_state;
    ORVALE_TRY(img(ms.compute(window.as_view())));
    Moments m{};
    m.m00 = ORVALE_TRY(img(ms.spatial_moment(0, 0, 0, Point{0, 0})));
    st.stamp(st.moments);
    if (m.m00 == 0) return std::optional<Moments>();
    m.m10 = ORVALE_TRY(img(ms.spatial_moment(1, 0, 0, Point{0, 0})));
    m.m01 = ORVALE_TRY(img(ms.spatial_moment(0, 1, 0, Point{0, 0})));
    m.mu11 = ORVALE_TRY(img(ms.central_moment(1, 1, 0)));
    m.mu20 = ORVALE_TRY(img(ms.central_moment(2, 0, 0)));
    m.mu02 = ORVALE_TRY(img(ms.central_moment(0, 2, 0)));
    return std::optional<Moments>(m);
}

// The centroid, area, orientation and elongation of the feature, and what the frame and the
// background hold at its peak.
Detection make_detection(const BackgroundModel& model, const ImageView<std::uint8_t>& frame, const Peak& p,
                         const Window& win, const Moments& m) {
    Detection det;
    if (m.mu11 != 0) {
        const double dd = std::sqrt((m.mu20 - m.mu02) * (m.mu20 - m.mu02) + 4.0 * m.mu11 * m.mu11);
        const double l1 = (m.mu20 + m.mu02 - dd) / 2.0;
        const double l2 = (m.mu20 + m.mu02 + dd) / 2.0;
        const double tt = m.mu02 - m.mu20 - dd;
        const double slope = 1.0 / (tt / (-2.0 * m.mu11));
        det.slope_eccentricity = std::pair{slope, l2 / l1};
    }
    const std::size_t at = static_cast<std::size_t>(p.y) * static_cast<std::size_t>(model.region_size.width) +
                           static_cast<std::size_t>(p.x);
    det.x = win.left + m.m10 / m.m00;
    det.y = win.top + m.m01 / m.m00;
    det.area = m.m00;
    det.peak_x = p.x;
    det.peak_y = p.y;
    det.mean_at_peak = model.mean.data()[at];
    det.meansq_at_peak = model.meansq.data()[at];
    det.peak_diff = p.diff;
    det.raw_value = frame.row(p.y)[static_cast<std::size_t>(p.x)];
    return det;
}

// Blanks the window so the next pass cannot find this feature again; the excess there is then 0
// as well (0 minus anything, clamped). A pass only ever clears pixels, so a row's maximum can
// change only when its first occurrence lay in the window: only those rows are scanned again,
// and the next peak is still the first maximum in row-major order.
Result<void> blank_window(BackgroundModel& model, const Window& win, bool use_cmp) {
    auto window = ORVALE_TRY(img(model.diff.mut_view().sub_view(win.origin(), win.size())));
    ORVALE_TRY(img(imageops::fill(std::uint8_t{0}, window, win.size())));
    if (use_cmp) {
        auto excess = ORVALE_TRY(img(model.excess.mut_view().sub_view(win.origin(), win.size())));
        ORVALE_TRY(img(imageops::fill(std::uint8_t{0}, excess, win.size())));
    }
    const auto w = static_cast<std::size_t>(model.region_size.width);
    const std::uint8_t* searched = (use_cmp ? model.excess : model.diff).data().data();
    for (int y = win.top; y <= win.bottom; ++y) {
        const auto yi = static_cast<std::size_t>(y);
        if (model.row_arg[yi] >= win.left && model.row_arg[yi] <= win.right) {
            row_maximum(searched + yi * w, static_cast<int>(w), model.row_max[yi], model.row_arg[yi]);
        }
    }
    return {};
}

void trace_timings(std::uint64_t n, const Stamps& st) {
    if (!st.on) return;
    auto list = [](const std::vector<double>& l) { return fmt::format("[{:.1f}]", fmt::join(l, ", ")); };
    SPDLOG_LOGGER_TRACE(tracker_log(),
                        "frame {}: {:.1f} {:.1f} {:.1f} qe4 {} qe5 {} qe6 {} qe7 {} qe8 {} qe9 {}", n,
                        st.diff_done, st.diff_done, st.diff_done, list(st.pass), list(st.peak),
                        list(st.window), list(st.threshold), list(st.moments), list(st.record));
}

}  // namespace

Result<void> detect_points(BackgroundModel& model, std::uint64_t n, const ImageView<std::uint8_t>& frame,
                           const TrackingConfig& config, const imageops::ImageBuffer<std::uint8_t>* mask,
                           std::vector<Detection>& out) {
    out.clear();
    Stamps st;
    st.on = tracker_log()->should_log(spdlog::level::trace);
    if (st.on) st.start = std::chrono::steady_clock::now();

    ORVALE_TRY(check_sizes(model, frame, mask));
    make_diff_images(model, frame, config, mask);
    if (st.on) st.diff_done = st.now();

    // Each pass takes the strongest feature left, measures it and blanks it out.
    for (int pass = 0; pass < config.max_num_points; ++pass) {
        st.stamp(st.pass);
        const std::optional<Peak> peak = strongest_peak(model, config, st);
        if (!peak) break;
        st.stamp(st.window);
        const Window win = window_around(*peak, config.feature_window_size, model.region_size);
        const std::optional<Moments> moments = ORVALE_TRY(measure_window(model, win, peak->diff, config, st));
        if (!moments) break;
        Detection det = make_detection(model, frame, *peak, win, *moments);
        st.stamp(st.record);
        out.push_back(std::move(det));
        ORVALE_TRY(blank_window(model, win, config.use_cmp));
    }

    trace_timings(n, st);
    return {};
}

}  // namespace image_tracker
