/*
 * Checks detect_points in two ways: against a slow reference search on random scenes, and on small
 * flat images with a few pixels set by hand. For the random part, scene makes a background and a
 * frame, reference_detect computes the expected features and expect_same compares both lists in
 * order. The small cases mostly go through Fixture, which builds a new background model for each
 * run, because detect_points changes the model's comparison image. The final test checks the masks
 * of make_valid_region_mask, where 0 marks a usable pixel and 255 an excluded one.
 */
#include "lib/detect.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "image_tracker/point_tracker.h"
#include "test_images.h"

namespace image_tracker {
namespace {

using imageops::ImageBuffer;
using testing_images::Gray;
namespace ops = imageops;

// The detection written as the whole-image steps define it: every pass searches the whole
// excess (or difference) image again. The tracker's version keeps per-row maxima instead and
// must find the same features in the same order with the same numbers.
std::vector<Detection> reference_detect(const BackgroundModel& model, const Gray& frame,
                                        const TrackingConfig& c, const ImageBuffer<std::uint8_t>* mask) {
    const auto sz = model.region_size;
    const auto fv = frame.view();
    auto D = ImageBuffer<std::uint8_t>::create(sz.width, sz.height, 0).value();
    // ops::sub gives the second image minus the first, with negative results held at 0.
    // DetectLight therefore keeps only pixels brighter than the mean, and DetectDark only darker
    // ones.
    switch (c.polarity) {
        case ContrastPolarity::DetectLight:
            EXPECT_TRUE(ops::sub(model.mean8.view(), fv, D.mut_view(), sz));
            break;
        case ContrastPolarity::DetectDark:
            EXPECT_TRUE(ops::sub(fv, model.mean8.view(), D.mut_view(), sz));
            break;
        case ContrastPolarity::DetectAbsDiff:
            EXPECT_TRUE(ops::abs_diff(fv, model.mean8.view(), D.mut_view(), sz));
            break;
    }
    // Masking the difference before the search keeps excluded pixels out of the moments too, not
    // just out of the choice of peaks.
    if (mask) {
        EXPECT_TRUE(ops::fill_masked(0, D.mut_view(), sz, mask->view()));
    }
    // The thresholding below works on a copy, so the caller's model still holds its original
    // comparison values when it goes on to detect_points.
    auto C = ImageBuffer<std::uint8_t>::create(sz.width, sz.height, 0).value();
    std::copy(model.cmp.data().begin(), model.cmp.data().end(), C.data().begin());
    if (c.use_cmp) {
        // Raises each value below diff_threshold to it, so that a difference must exceed both the
        // threshold and the pixel's own comparison value.
        EXPECT_TRUE(ops::threshold_less_val(C.mut_view(), sz, c.diff_threshold, c.diff_threshold));
    }
    auto E = ImageBuffer<std::uint8_t>::create(sz.width, sz.height, 0).value();
    ops::MomentState ms(ops::AlgorithmHint::Fast);
    std::vector<Detection> out;
    for (int pass = 0; pass < c.max_num_points; ++pass) {
        ops::MaxIndex mi;
        std::uint8_t v;
        if (c.use_cmp) {
            EXPECT_TRUE(ops::sub(C.view(), D.view(), E.mut_view(), sz));
            mi = ops::max_index(E.view(), sz).value();
            // The excess is 0 where the difference merely equals the comparison value, so a peak
            // has to be strictly above it.
            if (mi.value == 0) break;
            // The place comes from the excess, the strength from the difference: with difference
            // 40 and comparison value 25 the excess is 15, but v is 40. A pixel with a larger
            // difference may exist elsewhere, even inside the window.
            v = D.data()[static_cast<std::size_t>(mi.y) * sz.width + mi.x];
        } else {
            mi = ops::max_index(D.view(), sz).value();
            v = mi.value;
            // Here a difference equal to the threshold still counts. With threshold 0 this test
            // never ends the search; the pass limit or an empty window does.
            if (v < c.diff_threshold) break;
        }
        const int f = c.feature_window_size;
        // The window reaches f pixels to each side and is cut at the borders: with f 3, width 9
        // and a peak at x 8 it spans columns 5 to 8.
        const int left = std::max(mi.x - f, 0), right = std::min(mi.x + f, sz.width - 1);
        const int top = std::max(mi.y - f, 0), bottom = std::min(mi.y + f, sz.height - 1);
        const ops::ImageSize ws{right - left + 1, bottom - top + 1};
        auto win = D.mut_view().sub_view({left, top}, ws).value();
        // The clearing level is a share of the peak, cut to a whole number: 125 × 0.3 = 37.5 gives
        // 37. NaN and out-of-range products are handled before the cast, which is undefined for
        // NaN.
        float q = static_cast<float>(v) * c.clear_fraction;
        std::uint8_t share = std::isnan(q) || q <= 0 ? 0
                             : q >= 255              ? 255
                                                     : static_cast<std::uint8_t>(static_cast<int>(q));
        // win is a view into D, so this clears weak pixels in the difference image itself. Pixels
        // equal to the level stay.
        EXPECT_TRUE(ops::threshold_less_val(win, ws, std::max(c.despeckle_threshold, share), 0));
        EXPECT_TRUE(ms.compute(win.as_view()));
        double m00 = ms.spatial_moment(0, 0, 0, {0, 0}).value();
        // When the level wipes out the whole window, the search ends instead of moving on to a
        // weaker peak. The test also protects the divisions by m00 below.
        if (m00 == 0) break;
        double m10 = ms.spatial_moment(1, 0, 0, {0, 0}).value(),
               m01 = ms.spatial_moment(0, 1, 0, {0, 0}).value();
        double u11 = ms.central_moment(1, 1, 0).value(), u20 = ms.central_moment(2, 0, 0).value(),
               u02 = ms.central_moment(0, 2, 0).value();
        Detection d;
        // u11 is 0 for a single pixel, a horizontal or vertical streak and other shapes symmetric
        // about an axis. These get no slope, and the division by u11 is avoided.
        if (u11 != 0) {
            // l1 and l2 are the smaller and larger eigenvalues of the second-moment matrix. For
            // four diagonal pixels of difference 100, u20 = u02 = u11 = 500: dd is 1000, l1 is 0,
            // l2 is 1000 and t is -1000, so the slope is 1 and the ratio infinite.
            double dd = std::sqrt((u20 - u02) * (u20 - u02) + 4.0 * u11 * u11);
            double l1 = (u20 + u02 - dd) / 2.0, l2 = (u20 + u02 + dd) / 2.0, t = u02 - u20 - dd;
            d.slope_eccentricity = std::pair{1.0 / (t / (-2.0 * u11)), l2 / l1};
        }
        const std::size_t at = static_cast<std::size_t>(mi.y) * sz.width + mi.x;
        // The moments count from the window's corner, so left and top turn the centroid into image
        // coordinates.
        d.x = left + m10 / m00;
        d.y = top + m01 / m00;
        d.area = m00;
        d.peak_x = mi.x;
        d.peak_y = mi.y;
        d.mean_at_peak = model.mean.data()[at];
        d.meansq_at_peak = model.meansq.data()[at];
        d.peak_diff = v;
        d.raw_value = fv.row(mi.y)[mi.x];
        out.push_back(d);
        // Empties the window in D so that later passes cannot find these pixels again; the excess
        // is computed anew from D in each pass. A later window overlapping this one sees zeros
        // there.
        EXPECT_TRUE(ops::fill(std::uint8_t{0}, win, ws));
    }
    return out;
}

// Compares bit patterns, so results must agree to the last bit: 0.0 and -0.0 differ, while
// identical NaNs match.
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same(const std::vector<Detection>& got, const std::vector<Detection>& want,
                 const std::string& what) {
    // Lists of different length end the comparison here, before want is indexed with positions of
    // got. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto &g = got[i], &w = want[i];
        EXPECT_TRUE(same(g.x, w.x) && same(g.y, w.y) && same(g.area, w.area)) << what << " #" << i;
        EXPECT_EQ(g.peak_x, w.peak_x) << what << " #" << i;
        EXPECT_EQ(g.peak_y, w.peak_y) << what << " #" << i;
        EXPECT_EQ(g.peak_diff, w.peak_diff);
        EXPECT_EQ(g.raw_value, w.raw_value);
        EXPECT_EQ(g.mean_at_peak, w.mean_at_peak);
        EXPECT_EQ(g.meansq_at_peak, w.meansq_at_peak);
        ASSERT_EQ(g.slope_eccentricity.has_value(), w.slope_eccentricity.has_value()) << what << " #" << i;
        if (g.slope_eccentricity) {
            EXPECT_TRUE(same(g.slope_eccentricity->first, w.slope_eccentricity->first));
            EXPECT_TRUE(same(g.slope_eccentricity->second, w.slope_eccentricity->second));
        }
    }
}

// Background noise with bright and dark blobs, some of equal strength, some at the borders.
std::pair<Gray, Gray> scene(std::mt19937& rng, int w, int h) {
    Gray bg = testing_images::noise(w, h, rng, 40, 200);
    Gray frame = bg;
    std::uniform_int_distribution<int> nd(-3, 3), xd(0, w - 1), yd(0, h - 1), sd(-120, 120);
    for (auto& p : frame.px) p = static_cast<std::uint8_t>(std::clamp(int(p) + nd(rng), 0, 255));
    for (int k = 0; k < 40; ++k) {
        int cx = xd(rng), cy = yd(rng), s = sd(rng);
        // The blob reaches three columns left of its centre but only one to the right, so
        // centroids tend to lie off the peak.
        for (int y = std::max(cy - 2, 0); y <= std::min(cy + 2, h - 1); ++y) {
            for (int x = std::max(cx - 3, 0); x <= std::min(cx + 1, w - 1); ++x) {
                int fall = (std::abs(x - cx) + std::abs(y - cy));
                // Strength falls with distance from the centre: s 120 adds 120 there, 60 one step
                // away and 40 at two. The sum starts from bg, not frame, so where blobs overlap
                // the later one replaces the earlier.
                frame.at(x, y) =
                    static_cast<std::uint8_t>(std::clamp(int(bg.at(x, y)) + s / (1 + fall), 0, 255));
            }
        }
    }
    return {bg, frame};
}

TEST(DetectPoints, SameFeaturesAsAWholeImageSearchEveryPass) {
    std::mt19937 rng(11);
    int checked = 0;
    for (int round = 0; round < 4; ++round) {
        auto [bg, frame] = scene(rng, 61, 47);
        for (auto polarity :
             {ContrastPolarity::DetectLight, ContrastPolarity::DetectDark, ContrastPolarity::DetectAbsDiff}) {
            for (bool use_cmp : {true, false}) {
                for (int f : {0, 3, 10}) {
                    for (bool masked : {false, true}) {
                        TrackingConfig c;
                        c.polarity = polarity;
                        c.use_cmp = use_cmp;
                        c.feature_window_size = static_cast<std::uint16_t>(f);
                        c.max_num_points = 100;
                        // Rounds 0 to 2 use thresholds 5, 15 and 25; round 3 uses 0, where the
                        // threshold alone cannot stop the search.
                        c.diff_threshold = static_cast<std::uint8_t>(round == 3 ? 0 : 5 + 10 * round);
                        // A fraction of 1.7 puts the clearing level above most peaks themselves
                        // and saturates for strong ones, while -1 leaves only the despeckle
                        // threshold.
                        c.clear_fraction = round == 2 ? 1.7f : round == 1 ? -1.0f : 0.3f;
                        auto mask = make_valid_region_mask(61, 47, CircleParams{30, 20, 18}).value();
                        // A new model for each combination, since detect_points may have raised
                        // the comparison image of the previous one.
                        auto model = testing_images::model_of(bg, 0);
                        std::uniform_int_distribution<int> cd(0, 25);
                        // Uneven comparison values let the largest excess fall on a different
                        // pixel than the largest difference.
                        for (auto& p : model.cmp.data()) p = static_cast<std::uint8_t>(cd(rng));
                        auto want = reference_detect(model, frame, c, masked ? &mask : nullptr);
                        std::vector<Detection> got;
                        ASSERT_TRUE(detect_points(model, 0, frame.view(), c, masked ? &mask : nullptr, got));
                        expect_same(got, want,
                                    "round " + std::to_string(round) + " f " + std::to_string(f) + " cmp " +
                                        std::to_string(use_cmp) + " mask " + std::to_string(masked));
                        checked += static_cast<int>(want.size());
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 1000);  // the scenes do hold many features
}

// A 9 by 7 image with background 50, so a pixel set to 150 has a difference of 100 under the
// default polarity. Changes to frame and c carry over between runs; the model does not.
struct Fixture {
    Gray bg{9, 7, 50};
    Gray frame{9, 7, 50};
    TrackingConfig c;
    std::vector<Detection> run(const ImageBuffer<std::uint8_t>* mask = nullptr, std::uint8_t cmp = 0) {
        auto model = testing_images::model_of(bg, cmp);
        std::vector<Detection> out;
        EXPECT_TRUE(detect_points(model, 0, frame.view(), c, mask, out));
        return out;
    }
};

TEST(DetectPoints, NothingToFind) {
    Fixture fx;
    fx.frame.at(4, 3) = 200;
    fx.c.max_num_points = 0;
    EXPECT_TRUE(fx.run().empty());
    fx.c.max_num_points = 5;
    fx.frame = fx.bg;
    EXPECT_TRUE(fx.run().empty());
    // Without the comparison image a peak of 0 must still end the search, by the threshold or by
    // the zero window sum.
    fx.c.use_cmp = false;
    EXPECT_TRUE(fx.run().empty());
}

TEST(DetectPoints, WithoutComparisonImageAndZeroThresholdEveryPassFindsAPeak) {
    Fixture fx;
    fx.c.use_cmp = false;
    fx.c.diff_threshold = 0;
    fx.c.despeckle_threshold = 0;
    fx.c.feature_window_size = 0;
    fx.c.max_num_points = 6;
    // The differences run from 50 at (0, 0) to 100 at (5, 5). With window size 0 each pass clears
    // a single pixel, so six passes find six peaks.
    for (int i = 0; i < 6; ++i) fx.frame.at(i, i) = static_cast<std::uint8_t>(100 + 10 * i);
    auto out = fx.run();
    ASSERT_EQ(out.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i].peak_x, 5 - i);  // strongest first
    // A peak below the despeckle threshold clears its own window: m00 is 0 and the search ends.
    fx.c.despeckle_threshold = 200;
    EXPECT_TRUE(fx.run().empty());
}

TEST(DetectPoints, TiesGoToTheUpperRowThenTheLeftColumn) {
    Fixture fx;
    fx.c.feature_window_size = 0;
    fx.c.max_num_points = 3;
    fx.frame.at(6, 5) = 150;
    fx.frame.at(2, 5) = 150;
    fx.frame.at(7, 1) = 150;
    auto out = fx.run();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(std::pair(out[0].peak_x, out[0].peak_y), std::pair(7, 1));
    EXPECT_EQ(std::pair(out[1].peak_x, out[1].peak_y), std::pair(2, 5));
    EXPECT_EQ(std::pair(out[2].peak_x, out[2].peak_y), std::pair(6, 5));
    // Window size 0: the centroid is the peak and there is no slope.
    EXPECT_EQ(out[0].x, 7.0);
    EXPECT_EQ(out[0].y, 1.0);
    EXPECT_FALSE(out[0].slope_eccentricity);
    // Area is the sum of the remaining differences, not a pixel count: one pixel gives 150 - 50 =
    // 100.
    EXPECT_EQ(out[0].area, 100.0);
}

TEST(DetectPoints, WindowsAreCutAtTheImageEdges) {
    Fixture fx;
    fx.c.feature_window_size = 3;
    fx.c.max_num_points = 2;
    fx.frame.at(0, 0) = 150;
    fx.frame.at(1, 0) = 150;
    fx.frame.at(8, 6) = 130;
    // The two equal pixels at the corner share one window, and their centroid is 100 / 200 = 0.5.
    // The second window starts at (5, 3), so its pixel lies at (3, 3) inside it and must come back
    // as (8, 6).
    auto out = fx.run();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].x, 0.5);
    EXPECT_EQ(out[0].y, 0.0);
    EXPECT_EQ(out[1].x, 8.0);
    EXPECT_EQ(out[1].y, 6.0);
}

// Rows are counted downwards, so a positive slope means a streak that falls to the right on
// screen.
TEST(DetectPoints, OrientationOfStreaks) {
    struct Case {
        std::vector<std::pair<int, int>> pixels;
        int slope_sign;  // 0: no slope
    };
    const Case cases[] = {
        {{{2, 3}, {3, 3}, {4, 3}, {5, 3}}, 0},   // one row high
        {{{2, 1}, {3, 2}, {4, 3}, {5, 4}}, +1},  // top-left to bottom-right
        {{{2, 4}, {3, 3}, {4, 2}, {5, 1}}, -1},  // bottom-left to top-right
    };
    for (const auto& c : cases) {
        Fixture fx;
        fx.c.max_num_points = 1;
        for (auto [x, y] : c.pixels) fx.frame.at(x, y) = 150;
        auto out = fx.run();
        ASSERT_EQ(out.size(), 1u);
        if (c.slope_sign == 0) {
            EXPECT_FALSE(out[0].slope_eccentricity);
        } else {
            ASSERT_TRUE(out[0].slope_eccentricity);
            EXPECT_NEAR(out[0].slope_eccentricity->first, c.slope_sign * 1.0, 1e-12);
            // A perfect line has no width: λ1 = 0 and the elongation is infinite.
            EXPECT_TRUE(std::isinf(out[0].slope_eccentricity->second));
        }
    }
}

TEST(DetectPoints, MaskedPixelsNeverProduceADetection) {
    Fixture fx;
    fx.c.max_num_points = 5;
    fx.frame.at(0, 0) = 255;  // outside the circle
    fx.frame.at(4, 3) = 90;   // inside
    // The corner is at squared distance 16 + 9 = 25 from the centre, beyond 3² = 9. Its difference
    // of 205 would otherwise beat the 40 of the inner pixel.
    auto mask = make_valid_region_mask(9, 7, CircleParams{4, 3, 3}).value();
    auto out = fx.run(&mask);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].peak_x, 4);
}

TEST(DetectPoints, ComparisonImageIsRaisedToTheThreshold) {
    Fixture fx;
    fx.c.diff_threshold = 30;
    fx.frame.at(4, 3) = 75;  // difference 25: below the raised comparison value
    // The model is built here rather than in Fixture::run because its comparison image is
    // inspected after the call: detect_points raises the values in place, from 3 to 30.
    auto model = testing_images::model_of(fx.bg, 3);
    std::vector<Detection> out;
    ASSERT_TRUE(detect_points(model, 0, fx.frame.view(), fx.c, nullptr, out));
    EXPECT_TRUE(out.empty());
    for (auto p : model.cmp.data()) EXPECT_EQ(p, 30);
}

TEST(DetectPoints, ClearingThresholdSaturates) {
    // Peak difference 150: 150 × 1.8 = 270 saturates to 255 and clears the whole window (a
    // wrapped 8-bit value, 14, would have kept the feature); NaN and negative fractions count as
    // 0, leaving the despeckle threshold.
    struct Case {
        float fraction;
        bool found;
    };
    for (Case c : {Case{1.8f, false}, Case{std::nanf(""), true}, Case{-3.0f, true}, Case{0.3f, true}}) {
        Fixture fx;
        fx.c.clear_fraction = c.fraction;
        fx.frame.at(4, 3) = 200;
        // This neighbour's difference is 70. A fraction of 0.3 sets the level to 45, so it stays
        // along with the peak.
        fx.frame.at(5, 3) = 120;
        auto out = fx.run();
        EXPECT_EQ(out.size(), c.found ? 1u : 0u) << c.fraction;
    }
}

TEST(ValidRegionMask, Shapes) {
    auto all = make_valid_region_mask(5, 4, Everything{}).value();
    for (auto p : all.data()) EXPECT_EQ(p, 0);
    // With radius 0 even the centre is excluded, since its distance of 0 is not less than the
    // radius.
    auto none = make_valid_region_mask(5, 4, CircleParams{2, 2, 0}).value();
    for (auto p : none.data()) EXPECT_EQ(p, 255);
    auto big = make_valid_region_mask(5, 4, CircleParams{2, 2, 100}).value();
    for (auto p : big.data()) EXPECT_EQ(p, 0);
    // A pixel at exactly the radius is outside.
    auto c = make_valid_region_mask(5, 5, CircleParams{2, 2, 2}).value();
    // Data is indexed as row × width + column: (0, 2) lies exactly 2 from the centre and is out,
    // (1, 2) lies 1 away and is in.
    EXPECT_EQ(c.data()[2 * 5 + 0], 255);
    EXPECT_EQ(c.data()[2 * 5 + 1], 0);
    EXPECT_EQ(c.data()[0], 255);
    // Large radii and far centres do not overflow: 65535² is beyond 32 bits.
    auto huge = make_valid_region_mask(4, 3, CircleParams{65535, 65535, 65535}).value();
    EXPECT_EQ(huge.data()[0], 255);  // distance² = 2 × 65535² ≥ 65535²
    EXPECT_EQ(huge.data()[2 * 4 + 3], 255);
    // The farthest pixel, (3, 2), has squared distance 13, so the whole image lies inside.
    auto inside = make_valid_region_mask(4, 3, CircleParams{0, 0, 65535}).value();
    for (auto p : inside.data()) EXPECT_EQ(p, 0);
}

}  // namespace
}  // namespace image_tracker
