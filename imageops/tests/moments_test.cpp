/*
 * Checks image moments against hand-worked values, a brute-force sum and the cases where exactness
 * matters. A test computes a state from a padded image or window and then queries it, since
 * queries fail until a compute has succeeded. Spatial moments are taken about an optional offset
 * and central ones about the centroid, and padding bytes must not reach either.
 */
#include "imageops/moments.h"

#include <cmath>

#include <gtest/gtest.h>

#include "test_support.h"

namespace imageops {
namespace {

using test::PaddedU8;
using test::status_of;

TEST(MomentState, AsksForComputedMomentsFirst) {
    MomentState st(algorithm_hint_from(1));
    EXPECT_EQ(st.hint(), AlgorithmHint::Fast);
    EXPECT_FALSE(st.computed());
    auto s = st.spatial_moment(0, 0, 0, {0, 0});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is<MomentStateNotInitialized>());
    auto c = st.central_moment(1, 1, 0);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is<MomentStateNotInitialized>());

    // A failed compute leaves the state as it was.
    const std::vector<std::uint8_t> short_data(3);
    // A 2 × 2 view with stride 2 needs four bytes and has three.
    EXPECT_EQ(status_of(st.compute(ImageView<std::uint8_t>(short_data, 2, 2, 2))), status::size_err);
    EXPECT_FALSE(st.computed());

    EXPECT_EQ(algorithm_hint_from(0), AlgorithmHint::None);
    EXPECT_EQ(algorithm_hint_from(2), AlgorithmHint::Accurate);
    EXPECT_EQ(algorithm_hint_from(7), AlgorithmHint::Accurate);
}

TEST(MomentState, MomentsOfAHandWorkedImage) {
    // 1 2
    // 3 4   M00 = 10, x̄ = 0.6, ȳ = 0.7.
    PaddedU8 img(2, 2, 3, {1, 2, 3, 4}, 200);
    MomentState st(AlgorithmHint::Fast);
    ASSERT_TRUE(st.compute(img.view()));
    EXPECT_TRUE(st.computed());
    struct Case {
        int p, q;
        double spatial, central;
    };
    // The coordinates are only 0 and 1, so raising them to a power changes nothing: M10, M20 and
    // M30 are all 2 + 4 = 6. The central values follow from these, for instance μ20 = 6 - 10 ×
    // 0.6² = 2.4 and μ11 = 4 - 10 × 0.6 × 0.7 = -0.2.
    const Case cases[] = {
        {0, 0, 10, 10}, {1, 0, 6, 0},     {0, 1, 7, 0},     {2, 0, 6, 2.4},  {1, 1, 4, -0.2},
        {0, 2, 7, 2.1}, {3, 0, 6, -0.48}, {0, 3, 7, -0.84}, {2, 1, 4, 0.04}, {1, 2, 4, 0.08},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "order " << c.p << "," << c.q);
        EXPECT_DOUBLE_EQ(*st.spatial_moment(c.p, c.q, 0, {0, 0}), c.spatial);
        // The centroid 0.6, 0.7 has no exact binary form, so the central moments need a tolerance,
        // unlike the integer sums above.
        EXPECT_NEAR(*st.central_moment(c.p, c.q, 0), c.central, 1e-12);
    }
}

TEST(MomentState, SpatialMomentsShiftByTheOffset) {
    PaddedU8 img(4, 3, 2, {0, 5, 0, 1, 2, 0, 9, 0, 0, 3, 0, 7});
    MomentState st(AlgorithmHint::Fast);
    ASSERT_TRUE(st.compute(img.view()));
    // Mixed signs exercise both directions. Row 2 lands on y = 0, where the zeroth power still has
    // to count as 1.
    const Point off{3, -2};
    for (int p = 0; p <= 3; ++p) {
        for (int q = 0; p + q <= 3; ++q) {
            double want = 0;
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 4; ++x)
                    want += std::pow(x + off.x, p) * std::pow(y + off.y, q) * img.at(x, y);
            EXPECT_NEAR(*st.spatial_moment(p, q, 0, off), want, 1e-9) << p << "," << q;
        }
    }
}

TEST(MomentState, MixedCentralMomentGivesTheSenseOfAStreak) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> pixels;  // 4 × 4
        int sign;                          // of μ11; 0 means exactly 0
    };
    // Rows are numbered downwards, so a streak from top-left to bottom-right has dx and dy of
    // equal sign and a positive μ11. In the one-row case the centroid row is 2 × 156 / 156 = 2
    // exactly, which makes dy zero on that row.
    const Case cases[] = {
        {"streak one row high", {0, 0, 0, 0, 0, 0, 0, 0, 9, 50, 90, 7, 0, 0, 0, 0}, 0},
        {"streak one column wide", {0, 3, 0, 0, 0, 80, 0, 0, 0, 11, 0, 0, 0, 1, 0, 0}, 0},
        {"single pixel", {0, 0, 0, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"top-left to bottom-right", {90, 0, 0, 0, 0, 80, 0, 0, 0, 0, 70, 0, 0, 0, 0, 60}, 1},
        {"bottom-left to top-right", {0, 0, 0, 60, 0, 0, 70, 0, 0, 80, 0, 0, 90, 0, 0, 0}, -1},
    };
    for (const auto& c : cases) {
        PaddedU8 img(4, 4, 1, c.pixels);
        MomentState st(AlgorithmHint::Fast);
        ASSERT_TRUE(st.compute(img.view())) << c.name;
        const double mu11 = *st.central_moment(1, 1, 0);
        if (c.sign == 0) {
            // Exact equality is intended: the sign tells the sense of the streak, so even a tiny
            // rounding residue would report a slant that is not there.
            EXPECT_EQ(mu11, 0.0) << c.name;
        } else {
            EXPECT_EQ(mu11 > 0 ? 1 : -1, c.sign) << c.name << ": " << mu11;
        }
    }
}

TEST(MomentState, AllZeroViewHasZeroMomentsNotNaN) {
    PaddedU8 img(3, 2, 1);
    MomentState st(AlgorithmHint::Fast);
    ASSERT_TRUE(st.compute(img.view()));
    EXPECT_EQ(*st.spatial_moment(0, 0, 0, {5, 5}), 0.0);
    EXPECT_EQ(*st.central_moment(2, 0, 0), 0.0);
    EXPECT_EQ(*st.central_moment(1, 1, 0), 0.0);
}

TEST(MomentState, AWindowViewGivesTheMomentsOfTheWindowAlone) {
    // Bright pixels outside the window, in the padding and in the rows around it, must not count.
    PaddedU8 img(6, 5, 2, std::vector<std::uint8_t>(30, 250), 250);
    img.at(2, 1) = 10;
    img.at(3, 2) = 20;
    auto win = img.view().sub_view({2, 1}, {2, 2});
    ASSERT_TRUE(win);
    MomentState st(AlgorithmHint::Fast);
    ASSERT_TRUE(st.compute(*win));
    // The window covers columns 2 to 3 and rows 1 to 2: 10 and 250 above 250 and 20.
    EXPECT_EQ(*st.spatial_moment(0, 0, 0, {0, 0}), 10 + 250 + 250 + 20);
    EXPECT_EQ(*st.spatial_moment(1, 0, 0, {0, 0}), 250 + 20);
    // Passing the window's own position as the offset gives the moment in image coordinates: 270 +
    // 2 × 530 = 1330.
    EXPECT_EQ(*st.spatial_moment(1, 0, 0, {2, 1}), 2 * 10 + 3 * 250 + 2 * 250 + 3 * 20);
}

TEST(MomentState, RefusesOrdersAboveThreeAndOtherChannels) {
    PaddedU8 img(2, 1, 0, {1, 1});
    MomentState st(AlgorithmHint::Fast);
    ASSERT_TRUE(st.compute(img.view()));
    struct Case {
        int p, q, channel;
    };
    // Each case breaks one rule: a sum of 4 from two orders that are fine alone, a single order of
    // 4, a negative order on either axis, and a channel other than 0. The state is computed first
    // because a missing compute would be reported before a bad argument.
    for (auto c : {Case{2, 2, 0}, Case{4, 0, 0}, Case{-1, 0, 0}, Case{0, -1, 0}, Case{1, 0, 1}}) {
        EXPECT_EQ(status_of(st.spatial_moment(c.p, c.q, c.channel, {0, 0})), status::bad_arg_err)
            << c.p << "," << c.q << " channel " << c.channel;
        EXPECT_EQ(status_of(st.central_moment(c.p, c.q, c.channel)), status::bad_arg_err);
    }
}

}  // namespace
}  // namespace imageops
