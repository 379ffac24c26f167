/*
 * Checks the strided image operations on small images: conversion between 8-bit and float,
 * arithmetic, masking, fills, the position of the maximum and error statuses. A typical test
 * builds padded images, hands their views and a size to an operation, then compares the pixels
 * with expected values and looks for changes in the row padding. Several operations also read the
 * old contents of their destination, so some tests chain calls on one image and depend on their
 * order. One larger test compares the operations with plain per-pixel formulas on random data, and
 * the last one checks that refused calls leave the shared image unchanged.
 */
#include "imageops/ops.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace imageops {
namespace {

using test::PaddedF32;
using test::PaddedU8;
using test::status_of;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// ---- Conversion ---------------------------------------------------------------------------

struct RoundCase {
    RoundingMode mode;
    // Has as many entries as out: the test takes the image width from this list and compares the
    // whole destination row with the other one.
    std::vector<float> in;
    std::vector<std::uint8_t> out;
};

class ConvertToU8 : public ::testing::TestWithParam<RoundCase> {};

TEST_P(ConvertToU8, RoundsThenClampsAndMapsNaNToZero) {
    const auto& c = GetParam();
    const int n = static_cast<int>(c.in.size());
    // The values form a single row followed by three padding elements. For the 14 values of the
    // first case the source stride is 17 floats, or 68 bytes, and the destination stride is 17
    // bytes.
    PaddedF32 src(n, 1, 3, c.in);
    PaddedU8 dst(n, 1, 3);
    ASSERT_TRUE(convert(src.view(), dst.mut_view(), dst.size(), c.mode));
    EXPECT_THAT(dst.pixels(), ElementsAreArray(c.out));
    EXPECT_TRUE(dst.padding_is(0xEE));
}

// The modes differ on halves and fractions. Near takes halves to the even neighbour, so 0.5 gives
// 0 while 1.5 and 2.5 both give 2. Zero drops the fraction, so 254.99 gives 254. Financial takes
// positive halves up, so 2.5 gives 3 and 254.5 gives 255. The value 0.49999997f catches a
// conversion that adds 0.5 and truncates: in float that sum rounds to exactly 1.0, which would
// give 1 instead of 0.
INSTANTIATE_TEST_SUITE_P(Modes, ConvertToU8,
                         ::testing::Values(RoundCase{RoundingMode::Near,
                                                     {2.4f, 2.6f, -4.0f, 300.7f, 0.5f, 1.5f, 2.5f, 254.5f,
                                                      -0.5f, 255.49f, nan, inf, -inf, -nan},
                                                     {2, 3, 0, 255, 0, 2, 2, 254, 0, 255, 0, 255, 0, 0}},
                                           RoundCase{RoundingMode::Zero,
                                                     {2.4f, 2.6f, -4.0f, 300.7f, 254.99f, 0.99f, nan, inf},
                                                     {2, 2, 0, 255, 254, 0, 0, 255}},
                                           RoundCase{RoundingMode::Financial,
                                                     {2.4f, 2.6f, 0.5f, 1.5f, 2.5f, 254.5f, 0.49999997f,
                                                      -3.0f, 300.0f, nan},
                                                     {2, 3, 1, 2, 3, 255, 0, 0, 255, 0}}));

TEST(Convert, TheAccurateHintIsNotARoundingModeOfTheConversion) {
    EXPECT_EQ(rounding_mode_from(0), RoundingMode::Zero);
    EXPECT_EQ(rounding_mode_from(1), RoundingMode::Near);
    EXPECT_EQ(rounding_mode_from(2), RoundingMode::Financial);
    // A number outside 0..2, such as 3 or -1 here, ends up as HintAccurate. The enumerator itself
    // has the value 16, so the mapping cannot be replaced by a plain cast.
    EXPECT_EQ(rounding_mode_from(3), RoundingMode::HintAccurate);
    EXPECT_EQ(rounding_mode_from(-1), RoundingMode::HintAccurate);
    EXPECT_EQ(static_cast<int>(RoundingMode::HintAccurate), 16);

    // The views and the size are valid, so the mode is the one reason left for convert to fail.
    PaddedF32 src(2, 1, 0, {1.0f, 2.0f});
    PaddedU8 dst(2, 1, 0);
    EXPECT_EQ(status_of(convert(src.view(), dst.mut_view(), dst.size(), RoundingMode::HintAccurate)),
              status::round_mode_not_supported_err);
}

TEST(Convert, U8ToFloatIsExact) {
    PaddedU8 src(4, 2, 2, {0, 1, 127, 255, 254, 3, 9, 200});
    PaddedF32 dst(4, 2, 1);
    // No rounding mode is passed in this direction, because a float represents every integer from
    // 0 to 255 exactly.
    ASSERT_TRUE(convert(src.view(), dst.mut_view(), dst.size()));
    EXPECT_THAT(dst.pixels(), ElementsAre(0, 1, 127, 255, 254, 3, 9, 200));
    EXPECT_TRUE(dst.padding_is(-777.0f));
}

// ---- 8-bit arithmetic ------------------------------------------------------------------------

TEST(SubU8, SubtractsTheFirstSourceFromTheSecondAndClampsAtZero) {
    PaddedU8 a(4, 1, 1, {200, 50, 0, 255});
    // Each pair tests the operand order, since the result is b − a. In the first pair a wrapping
    // 8-bit subtraction would leave 106, and swapped operands would leave 150.
    PaddedU8 b(4, 1, 1, {50, 200, 255, 0});
    PaddedU8 d(4, 1, 1);
    ASSERT_TRUE(sub(a.view(), b.view(), d.mut_view(), d.size()));
    // 50 − 200 gives 0, not a wrapped value; 200 − 50 gives 150.
    EXPECT_THAT(d.pixels(), ElementsAre(0, 150, 255, 0));
    EXPECT_TRUE(d.padding_is(0xEE));
}

TEST(AbsDiffU8, IsSymmetric) {
    PaddedU8 a(3, 1, 0, {200, 50, 7});
    PaddedU8 b(3, 1, 0, {50, 200, 7});
    PaddedU8 d1(3, 1, 0), d2(3, 1, 0);
    // The same pair is run in both orders. The first two pixels already hold opposite differences,
    // 50 − 200 and 200 − 50, which must both come out as 150.
    ASSERT_TRUE(abs_diff(a.view(), b.view(), d1.mut_view(), d1.size()));
    ASSERT_TRUE(abs_diff(b.view(), a.view(), d2.mut_view(), d2.size()));
    EXPECT_THAT(d1.pixels(), ElementsAre(150, 150, 0));
    EXPECT_EQ(d1.pixels(), d2.pixels());
}

TEST(CompareAndMaskedFill, GreaterThan255MarksNothingSoTheFillChangesNothing) {
    PaddedU8 src(4, 2, 1, {0, 100, 101, 255, 255, 254, 3, 101});
    PaddedU8 mask(4, 2, 2);
    // The comparison is strict and no byte exceeds 255, so even the pixels equal to 255 get 0 in
    // the mask.
    ASSERT_TRUE(compare_c_greater(src.view(), 255, mask.mut_view(), mask.size()));
    EXPECT_THAT(mask.pixels(), ::testing::Each(0));

    // The destination starts with eight distinct non-zero values, so a pixel written despite a
    // zero mask would show.
    PaddedU8 dst(4, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(fill_masked(99, dst.mut_view(), dst.size(), mask.view()));
    EXPECT_THAT(dst.pixels(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));

    // At the limit itself the strict comparison matters: 100 gives 0 and 101 gives 255. This call
    // also overwrites the mask left by the first comparison.
    ASSERT_TRUE(compare_c_greater(src.view(), 100, mask.mut_view(), mask.size()));
    EXPECT_THAT(mask.pixels(), ElementsAre(0, 0, 255, 255, 255, 255, 0, 255));
    EXPECT_TRUE(mask.padding_is(0xEE));
    // The destination still holds 1 to 8 because the first fill changed nothing. The expected list
    // therefore mixes those old values with 99 and depends on both fills running in this order.
    ASSERT_TRUE(fill_masked(99, dst.mut_view(), dst.size(), mask.view()));
    EXPECT_THAT(dst.pixels(), ElementsAre(1, 2, 99, 99, 99, 99, 7, 99));
    EXPECT_TRUE(dst.padding_is(0xEE));
}

TEST(ThresholdLessVal, RaisesOnlyPixelsBelowTheThreshold) {
    PaddedU8 img(5, 2, 3, {0, 4, 5, 6, 255, 1, 2, 3, 4, 5});
    // The pixels equal to 5 cannot tell a strict comparison from a loose one here, as the
    // replacement is 5 as well. The second call makes that visible: with a threshold of 6, the
    // pixel holding 6 survives.
    ASSERT_TRUE(threshold_less_val(img.mut_view(), img.size(), 5, 5));
    EXPECT_THAT(img.pixels(), ElementsAre(5, 5, 5, 6, 255, 5, 5, 5, 5, 5));
    // Threshold and value may differ: the clearing of a window sets pixels below T to 0.
    ASSERT_TRUE(threshold_less_val(img.mut_view(), img.size(), 6, 0));
    EXPECT_THAT(img.pixels(), ElementsAre(0, 0, 0, 6, 255, 0, 0, 0, 0, 0));
    EXPECT_TRUE(img.padding_is(0xEE));
}

TEST(Fill, SetsOnlyTheRectangle) {
    PaddedU8 u(3, 3, 2);
    // The size is smaller than the 3 × 3 view, so the third column and the third row must keep
    // their zeros. The rectangle starts at the view's first pixel, and rows still advance by the
    // full stride of 5 bytes.
    ASSERT_TRUE(fill(std::uint8_t{9}, u.mut_view(), {2, 2}));
    EXPECT_THAT(u.pixels(), ElementsAre(9, 9, 0, 9, 9, 0, 0, 0, 0));
    EXPECT_TRUE(u.padding_is(0xEE));
    PaddedF32 f(2, 2, 1);
    ASSERT_TRUE(fill(0.25f, f.mut_view(), f.size()));
    EXPECT_THAT(f.pixels(), ::testing::Each(0.25f));
    EXPECT_TRUE(f.padding_is(-777.0f));
}

// ---- Position of the maximum -------------------------------------------------------------------

TEST(MaxIndex, ReportsTheFirstMaximumInRowMajorOrder) {
    struct Case {
        const char* name;
        int w, h;
        std::vector<std::uint8_t> pixels;
        // Listed as value, x, y. In the first case the pixels at index 5 and 6 tie with 8. In a
        // width of 3 these are (2, 1) and (0, 2), so a column-by-column scan would wrongly pick
        // the second.
        MaxIndex want;
    };
    const Case cases[] = {
        {"upper row wins a tie", 3, 3, {0, 0, 0, 0, 0, 8, 8, 0, 0}, {8, 2, 1}},
        {"left wins a tie in one row", 4, 1, {1, 9, 3, 9}, {9, 1, 0}},
        {"255 ends the search at its first place", 3, 2, {0, 255, 255, 255, 0, 0}, {255, 1, 0}},
        {"all zero reports the first pixel", 2, 2, {0, 0, 0, 0}, {0, 0, 0}},
        {"last pixel", 3, 2, {1, 1, 1, 1, 1, 2}, {2, 2, 1}},
    };
    for (const auto& c : cases) {
        // Padding larger than any pixel must never be reported.
        PaddedU8 img(c.w, c.h, 3, c.pixels, 254);
        auto r = max_index(img.view(), img.size());
        ASSERT_TRUE(r) << c.name;
        // The value is printed through int because a stream writes a std::uint8_t as a character.
        EXPECT_EQ(*r, c.want) << c.name << ": got " << int(r->value) << " at " << r->x << "," << r->y;
    }
}

TEST(MaxIndex, FindsTheFirstMaximumOfAWideImage) {
    // Wide enough for the vector loop and its tail, with the peak in the tail part of a row.
    const int w = 77, h = 5;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h), 10);
    px[static_cast<std::size_t>(3 * w + 75)] = 200;
    // An equal peak one row lower and further left. A search that let a later equal value win, or
    // merged the tail results in the wrong order, would report {200, 1, 4}.
    px[static_cast<std::size_t>(4 * w + 1)] = 200;
    PaddedU8 img(w, h, 5, px, 255);
    auto r = max_index(img.view(), img.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (MaxIndex{200, 75, 3}));
}

// ---- Float arithmetic ------------------------------------------------------------------------

TEST(FloatOps, ComputeTheirFormulas) {
    PaddedF32 a(4, 1, 2, {-3.0f, 16.0f, 0.0f, -2.5f});
    PaddedF32 b(4, 1, 2, {1.0f, 5.0f, -1.0f, 2.0f});
    PaddedF32 d(4, 1, 2);

    ASSERT_TRUE(sub(a.view(), b.view(), d.mut_view(), d.size()));
    EXPECT_THAT(d.pixels(), ElementsAre(4.0f, -11.0f, -1.0f, 4.5f));  // second minus first

    ASSERT_TRUE(abs(a.view(), d.mut_view(), d.size()));
    EXPECT_THAT(d.pixels(), ElementsAre(3.0f, 16.0f, 0.0f, 2.5f));

    // Works in place on the absolute values left by the previous call, so the second pixel goes
    // from 16 to 4.
    ASSERT_TRUE(sqrt(d.mut_view(), d.size()));
    EXPECT_EQ(d.pixels()[1], 4.0f);

    // The square root has overwritten the destination, so the signed inputs are copied back before
    // squaring.
    ASSERT_TRUE(copy(a.view(), d.mut_view(), d.size()));
    ASSERT_TRUE(sqr(d.mut_view(), d.size()));
    EXPECT_THAT(d.pixels(), ElementsAre(9.0f, 256.0f, 0.0f, 6.25f));

    // Scales the squares just computed, for example 7 × 256 = 1792 and 7 × 6.25 = 43.75. These
    // products are exact in float, so they can be compared without a tolerance.
    ASSERT_TRUE(mul_c(7.0f, d.mut_view(), d.size()));
    EXPECT_THAT(d.pixels(), ElementsAre(63.0f, 1792.0f, 0.0f, 43.75f));

    // The negative inputs are needed again: the root of -3 must come out as NaN while the call
    // itself still succeeds.
    ASSERT_TRUE(copy(a.view(), d.mut_view(), d.size()));
    ASSERT_TRUE(sqrt(d.mut_view(), d.size()));
    EXPECT_TRUE(std::isnan(d.pixels()[0]));
    EXPECT_TRUE(d.padding_is(-777.0f));
}

TEST(AddWeighted, RunsTheBackgroundMeanOfAPixelThatTurnsOn) {
    // A pixel at 0 in the first frame and 255 afterwards: after n further frames its mean is
    // 255 × (1 − 0.95^n).
    PaddedF32 acc(1, 1, 1);
    PaddedU8 on(1, 1, 1, {255});
    // Each call computes mean × 0.95 + 255 × 0.05, which gives 12.75 after the first frame and
    // 24.8625 after the second. The accumulator carries the mean from call to call, so the check
    // after the loop is for n = 19 and the next one for n = 20.
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(add_weighted(on.view(), acc.mut_view(), acc.size(), 0.05f));
    EXPECT_NEAR(acc.at(0, 0), 158.8, 0.05);
    ASSERT_TRUE(add_weighted(on.view(), acc.mut_view(), acc.size(), 0.05f));
    EXPECT_NEAR(acc.at(0, 0), 163.6, 0.05);
    EXPECT_TRUE(acc.padding_is(-777.0f));
}

TEST(AddWeighted, IsAccumulatorTimesOneMinusAlphaPlusSourceTimesAlpha) {
    // The two algebraically equal forms round differently in float: with an accumulator of 0.3,
    // a source of 0 and alpha 0.05, 0.3 × 0.95 + 0 × 0.05 gives 0.284999996 while
    // 0.3 + 0.05 × (0 − 0.3) gives 0.285000026.
    PaddedF32 acc(1, 1, 0, {0.3f});
    PaddedF32 src(1, 1, 0, {0.0f});
    ASSERT_TRUE(add_weighted(src.view(), acc.mut_view(), acc.size(), 0.05f));
    const float keep = 1.0f - 0.05f;
    // With a source of 0 the second product adds nothing, so the exact result is this single float
    // product.
    EXPECT_EQ(acc.at(0, 0), 0.3f * keep);
    // Shows that the chosen inputs really separate the two forms. If they rounded alike, the exact
    // comparison above would prove nothing about which one is used.
    EXPECT_NE(acc.at(0, 0), 0.3f + 0.05f * (0.0f - 0.3f));
}

// Every element-wise operation over an image wide enough for the vector loops, with a row
// stride that is not a multiple of the vector width, checked against the per-pixel formula. This
// catches loops that step by the width, write into the padding or drop the tail of a row.
TEST(StridedViews, EveryOperationMatchesItsPerPixelFormula) {
    // A width of 45 is no multiple of 4, 8, 16 or 32, so a vector loop of such a width leaves a
    // tail in each row.
    const int w = 45, h = 7;
    // The fixed seed gives the same sequence of engine values on each run, so a reported index can
    // be reproduced.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    // The range reaches past 0 and 255 on both sides, so the conversion to 8 bits has to clamp,
    // and negative values give the square root NaN results to match.
    std::uniform_real_distribution<float> real(-300.0f, 600.0f);
    std::vector<std::uint8_t> a8(w * h), b8(w * h);
    std::vector<float> af(w * h), bf(w * h);
    for (int i = 0; i < w * h; ++i) {
        a8[i] = static_cast<std::uint8_t>(byte(rng));
        b8[i] = static_cast<std::uint8_t>(byte(rng));
        af[i] = real(rng);
        bf[i] = real(rng);
    }
    // The paddings differ between the sources and from those of the destinations below, so a loop
    // that applies one view's stride to another reads or writes the wrong pixels.
    PaddedU8 A8(w, h, 3, a8), B8(w, h, 9, b8);
    PaddedF32 AF(w, h, 1, af), BF(w, h, 5, bf);
    const ImageSize size{w, h};

    using U8Formula = std::function<std::uint8_t(std::uint8_t, std::uint8_t)>;
    struct U8Case {
        const char* name;
        std::function<Result<void>(PaddedU8&)> run;  // writes into the destination
        // Left null for the conversion, whose input is the float data that this signature cannot
        // carry. The loop below computes its expected value instead.
        U8Formula want;                              // from (a, b) and the destination's old value 0
    };
    const U8Case u8_cases[] = {
        {"sub", [&](PaddedU8& d) { return sub(A8.view(), B8.view(), d.mut_view(), size); },
         [](auto a, auto b) { return static_cast<std::uint8_t>(b > a ? b - a : 0); }},
        {"abs_diff", [&](PaddedU8& d) { return abs_diff(A8.view(), B8.view(), d.mut_view(), size); },
         [](auto a, auto b) { return static_cast<std::uint8_t>(a > b ? a - b : b - a); }},
        {"compare_c_greater",
         [&](PaddedU8& d) { return compare_c_greater(A8.view(), 128, d.mut_view(), size); },
         [](auto a, auto) { return static_cast<std::uint8_t>(a > 128 ? 255 : 0); }},
        {"fill_masked", [&](PaddedU8& d) { return fill_masked(17, d.mut_view(), size, A8.view()); },
         [](auto a, auto) { return static_cast<std::uint8_t>(a != 0 ? 17 : 0); }},
        {"convert_near",
         [&](PaddedU8& d) { return convert(AF.view(), d.mut_view(), size, RoundingMode::Near); }, nullptr},
    };
    for (const auto& c : u8_cases) {
        // A fresh destination for each case starts with pixels of 0, which is why the fill_masked
        // formula expects 0 where the mask is 0.
        PaddedU8 d(w, h, 6);
        ASSERT_TRUE(c.run(d)) << c.name;
        for (int i = 0; i < w * h; ++i) {
            // Clamping before rounding gives the same result as rounding first, because both
            // limits are whole numbers. nearbyint follows the thread's rounding mode, which by
            // default takes halves to even, as Near does.
            const auto want =
                c.want ? c.want(a8[i], b8[i])
                       : static_cast<std::uint8_t>(std::nearbyint(std::clamp(af[i], 0.0f, 255.0f)));
            ASSERT_EQ(d.pixels()[static_cast<std::size_t>(i)], want) << c.name << " at " << i;
        }
        EXPECT_TRUE(d.padding_is(0xEE)) << c.name;
    }

    struct F32Case {
        const char* name;
        std::function<Result<void>(PaddedF32&)> run;  // destination starts as a copy of BF
        // Here b is the old value of the destination, so the in-place operations use it as their
        // input. It is null where the source is 8-bit, as the arguments are floats from af and bf.
        std::function<float(float, float)> want;      // from (a, b)
    };
    const F32Case f32_cases[] = {
        {"sub", [&](PaddedF32& d) { return sub(AF.view(), BF.view(), d.mut_view(), size); },
         [](float a, float b) { return b - a; }},
        {"abs", [&](PaddedF32& d) { return abs(AF.view(), d.mut_view(), size); },
         [](float a, float) { return std::fabs(a); }},
        {"copy", [&](PaddedF32& d) { return copy(AF.view(), d.mut_view(), size); },
         [](float a, float) { return a; }},
        {"sqr", [&](PaddedF32& d) { return sqr(d.mut_view(), size); }, [](float, float b) { return b * b; }},
        {"sqrt", [&](PaddedF32& d) { return sqrt(d.mut_view(), size); },
         [](float, float b) { return std::sqrt(b); }},
        {"mul_c", [&](PaddedF32& d) { return mul_c(3.7f, d.mut_view(), size); },
         [](float, float b) { return b * 3.7f; }},
        {"add_weighted_f32", [&](PaddedF32& d) { return add_weighted(AF.view(), d.mut_view(), size, 0.05f); },
         [](float a, float b) { return b * (1.0f - 0.05f) + a * 0.05f; }},
        {"add_weighted_u8", [&](PaddedF32& d) { return add_weighted(A8.view(), d.mut_view(), size, 0.05f); },
         nullptr},
        {"convert_u8", [&](PaddedF32& d) { return convert(A8.view(), d.mut_view(), size); }, nullptr},
    };
    for (const auto& c : f32_cases) {
        PaddedF32 d(w, h, 2, bf);
        ASSERT_TRUE(c.run(d)) << c.name;
        const auto got = d.pixels();
        for (int i = 0; i < w * h; ++i) {
            float want;
            // Cases without a formula are told apart by name. A new one with a null formula would
            // be checked as a plain conversion of a8 unless it gets its own branch here.
            if (c.want) {
                want = c.want(af[i], bf[i]);
            } else if (std::string(c.name) == "add_weighted_u8") {
                want = bf[i] * (1.0f - 0.05f) + static_cast<float>(a8[i]) * 0.05f;
            } else {
                want = static_cast<float>(a8[i]);
            }
            // Bit-identical, NaN included.
            ASSERT_TRUE(got[static_cast<std::size_t>(i)] == want ||
                        (std::isnan(want) && std::isnan(got[static_cast<std::size_t>(i)])))
                << c.name << " at " << i << ": " << got[static_cast<std::size_t>(i)] << " vs " << want;
        }
        EXPECT_TRUE(d.padding_is(-777.0f)) << c.name;
    }
}

// ---- Errors ----------------------------------------------------------------------------------

TEST(OperationErrors, AViewThatCannotHoldTheRectangleFailsBeforeAnythingIsWritten) {
    PaddedU8 good(4, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    PaddedU8 small(3, 2, 0);
    PaddedF32 goodf(4, 2, 0);
    PaddedF32 smallf(4, 1, 0);
    // Taken before the table below is built, because building it already runs the operations.
    const std::vector<std::uint8_t> before = good.pixels();
    const ImageSize size{4, 2};
    struct Case {
        const char* name;
        // Each call runs while the table is initialised, so all of them have finished before the
        // first status is compared. Several use good as their destination.
        Result<void> result;
        std::int32_t status;
    };
    // Each entry breaks one requirement. A stride of 2 bytes cannot hold a row of 4 pixels. A
    // float stride of 17 bytes is long enough for 4 elements but no multiple of 4. The view
    // without data has a valid stride and size, so only its missing pixels can be refused.
    const Case cases[] = {
        {"sub, second source too small", sub(good.view(), small.view(), good.mut_view(), size),
         status::size_err},
        {"abs_diff, destination too small", abs_diff(good.view(), good.view(), small.mut_view(), size),
         status::size_err},
        {"fill_masked, mask too small", fill_masked(0, good.mut_view(), size, small.view()),
         status::size_err},
        {"compare_c_greater, stride shorter than the row",
         compare_c_greater(ImageView<std::uint8_t>(good.bytes, 2, 4, 2), 0, good.mut_view(), size),
         status::step_err},
        {"threshold, empty rectangle", threshold_less_val(good.mut_view(), {0, 2}, 9, 9), status::size_err},
        {"convert to u8, source too small", convert(smallf.view(), good.mut_view(), size, RoundingMode::Near),
         status::size_err},
        {"add_weighted, accumulator too small", add_weighted(good.view(), smallf.mut_view(), size, 0.5f),
         status::size_err},
        {"copy, no source data", copy(ImageView<float>({}, 16, 4, 2), goodf.mut_view(), size),
         status::null_ptr_err},
        {"sub f32, source too small", sub(goodf.view(), smallf.view(), goodf.mut_view(), size),
         status::size_err},
        {"mul_c, float stride not whole elements",
         mul_c(2.0f, MutImageView<float>(goodf.elems, 17, 4, 2), size), status::step_err},
    };
    for (const auto& c : cases) EXPECT_EQ(status_of(c.result), c.status) << c.name;
    EXPECT_EQ(good.pixels(), before);
    // Kept out of the table because its result carries a MaxIndex rather than void.
    EXPECT_EQ(status_of(max_index(small.view(), size)), status::size_err);
}

}  // namespace
}  // namespace imageops
