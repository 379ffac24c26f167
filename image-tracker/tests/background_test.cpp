/*
 * Checks the running background model frame by frame, through `background_step` and through direct
 * calls to the model's `update`. A slow reference built from whole-image operations receives the
 * same frames, and its buffers are compared bit for bit with the tracked state. Other tests use
 * flat or tiny images whose mean, deviation and comparison value can be worked out by hand. Order
 * matters throughout: a state must take twenty frames before it holds a model, and only then do
 * the update interval and the comparison image come into play.
 */
#include "background_model/background_model.h"

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "log_recorder.h"
#include "test_images.h"

namespace image_tracker {
namespace {

using imageops::ImageBuffer;
using testing_images::Gray;
namespace ops = imageops;

// The background written step by step with the whole-image operations, as the model is defined;
// the tracker's single-pass version must give the same bits.
struct Reference {
    // Doubles as the lifecycle state: 0 before the first frame, 1 to `kBackgroundFrames` - 1 while
    // accumulating, and `kBackgroundFrames` + 1 once ready.
    std::uint64_t count = 0;
    // Empty until the first frame has gone through `step`, which seeds them with the frame and its
    // square.
    std::optional<ImageBuffer<float>> mean, meansq;
    // Created on the frame that completes the build, just before the first `update`, which writes
    // through both and must not run earlier.
    std::optional<ImageBuffer<std::uint8_t>> mean8, cmp;
    std::uint16_t frames_since_update = 0;

    // Folds the frame into both averages, then derives cmp as n_sigma times sqrt(|mean² -
    // meansq|), rounded to 8 bits. The ASSERT macros need a void function, which is why `step`,
    // returning bool, uses EXPECT instead.
    void update(const ops::ImageView<std::uint8_t>& f, std::uint8_t cutoff, std::uint8_t repl,
                float n_sigma) {
        const auto sz = f.size();
        ASSERT_TRUE(ops::add_weighted(f, mean->mut_view(), sz, kBackgroundAlpha));
        ASSERT_TRUE(ops::convert(mean->view(), mean8->mut_view(), sz, ops::RoundingMode::Near));
        auto F = ImageBuffer<float>::from_u8(f).value();
        ASSERT_TRUE(ops::sqr(F.mut_view(), sz));
        ASSERT_TRUE(ops::add_weighted(F.view(), meansq->mut_view(), sz, kBackgroundAlpha));
        // The square is taken in place, so it works on a copy; squaring `mean` itself would spoil
        // the running average for later frames.
        auto M2 = ImageBuffer<float>::create(sz.width, sz.height, 0).value();
        ASSERT_TRUE(ops::copy(mean->view(), M2.mut_view(), sz));
        ASSERT_TRUE(ops::sqr(M2.mut_view(), sz));
        auto V = ImageBuffer<float>::create(sz.width, sz.height, 0).value();
        ASSERT_TRUE(ops::sub(M2.view(), meansq->view(), V.mut_view(), sz));
        auto S = ImageBuffer<float>::create(sz.width, sz.height, 0).value();
        // Rounding can leave a tiny difference of either sign where the deviation is near zero,
        // and a negative one would turn into NaN in the square root.
        ASSERT_TRUE(ops::abs(V.view(), S.mut_view(), sz));
        ASSERT_TRUE(ops::sqrt(S.mut_view(), sz));
        ASSERT_TRUE(ops::mul_c(n_sigma, S.mut_view(), sz));
        auto B = ImageBuffer<std::uint8_t>::create(sz.width, sz.height, 0).value();
        ASSERT_TRUE(ops::compare_c_greater(mean8->view(), cutoff, B.mut_view(), sz));
        ASSERT_TRUE(ops::convert(S.view(), cmp->mut_view(), sz, ops::RoundingMode::Near));
        // Has to follow the conversion, which writes the whole of cmp and would otherwise
        // overwrite the replacement values.
        ASSERT_TRUE(ops::fill_masked(repl, cmp->mut_view(), sz, B.view()));
    }

    // Whether detection would run.
    bool step(const ops::ImageView<std::uint8_t>& f, const TrackingConfig& c) {
        const auto sz = f.size();
        if (count == 0) {
            mean = ImageBuffer<float>::from_u8(f).value();
            meansq = ImageBuffer<float>::from_u8(f).value();
            EXPECT_TRUE(ops::sqr(meansq->mut_view(), sz));
            count = 1;
            return false;
        }
        if (count < kBackgroundFrames) {
            EXPECT_TRUE(ops::add_weighted(f, mean->mut_view(), sz, kBackgroundAlpha));
            auto F = ImageBuffer<float>::from_u8(f).value();
            EXPECT_TRUE(ops::sqr(F.mut_view(), sz));
            EXPECT_TRUE(ops::add_weighted(F.view(), meansq->mut_view(), sz, kBackgroundAlpha));
            // The first frame set the count to 1, so with 20 build frames the calls for frames 2
            // to 19 leave here and the twentieth goes on to build.
            if (++count < kBackgroundFrames) return false;
            mean8 = ImageBuffer<std::uint8_t>::create(sz.width, sz.height, 0).value();
            EXPECT_TRUE(ops::convert(mean->view(), mean8->mut_view(), sz, ops::RoundingMode::Near));
            cmp = ImageBuffer<std::uint8_t>::create(sz.width, sz.height, 0).value();
            // Folds the same frame in a second time, since it was already averaged in a few lines
            // above.
            update(f, c.bright_non_gaussian_cutoff, c.bright_non_gaussian_replacement, c.n_sigma);
            frames_since_update = 0;
            count = kBackgroundFrames + 1;  // ready
            return false;
        }
        // With an interval of 3, three ready frames raise the counter to 3 and the fourth resets
        // it and updates. An interval of 0 updates on each ready frame.
        if (frames_since_update < c.bg_update_interval) {
            ++frames_since_update;
        } else {
            frames_since_update = 0;
            if (c.do_update_background_model) {
                update(f, c.bright_non_gaussian_cutoff, c.bright_non_gaussian_replacement, c.n_sigma);
            }
        }
        return true;
    }
};

// Compares representations rather than values, so 0 and -0 differ while identical NaNs match. The
// size test comes first because memcmp reads the length of `a` from both buffers.
template <class T>
bool same_bits(std::span<const T> a, std::span<const T> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

TEST(BackgroundModel, SinglePassMatchesTheStepByStepOperations) {
    struct Case {
        float n_sigma;
        std::uint8_t cutoff, replacement;
        std::uint16_t interval;
        bool update;
    };
    // The rows reach the edges of the formula: a cutoff of 255 that no 8-bit mean can exceed, an
    // interval of 0, a NaN factor, and a negative factor whose products saturate to 0. The last
    // row has updating off, so its model stays as the build left it.
    const Case cases[] = {
        {7.0f, 255, 5, 3, true},         {0.37f, 200, 9, 0, true},  {30.0f, 100, 0, 1, true},
        {std::nanf(""), 0, 77, 2, true}, {-2.5f, 128, 5, 0, false},
    };
    // The fixed seed repeats the same frames on each run; the generator is shared, so the cases
    // see different noise.
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        TrackingConfig cfg;
        cfg.n_sigma = c.n_sigma;
        cfg.bright_non_gaussian_cutoff = c.cutoff;
        cfg.bright_non_gaussian_replacement = c.replacement;
        cfg.bg_update_interval = c.interval;
        cfg.do_update_background_model = c.update;
        BackgroundState state;
        Reference ref;
        // A strided frame view with bright, dark and noisy areas.
        for (int i = 0; i < 35; ++i) {
            // The 35 frames are 20 for the build and 15 ready ones, enough for three updates at
            // the longest interval, 3. A width of 37 is not a multiple of any block size a
            // vectorised loop would use.
            Gray f = testing_images::noise(37, 21, rng, 0, 255, 40);
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 37; ++x) f.at(x, y) = static_cast<std::uint8_t>(250 + (x + i) % 6);
            auto got = background_step(state, f.view(), cfg);
            ASSERT_TRUE(got);
            bool want = ref.step(f.view(), cfg);
            ASSERT_EQ(*got, want) << i;
            // The build frame already holds a model here, so the result of the first `update` is
            // compared too.
            if (auto* m = std::get_if<BackgroundModel>(&state)) {
                ASSERT_TRUE(same_bits<float>(m->mean.data(), ref.mean->data())) << "mean, frame " << i;
                ASSERT_TRUE(same_bits<float>(m->meansq.data(), ref.meansq->data())) << "meansq, frame " << i;
                ASSERT_TRUE(same_bits<std::uint8_t>(m->mean8.data(), ref.mean8->data()))
                    << "mean8, frame " << i;
                ASSERT_TRUE(same_bits<std::uint8_t>(m->cmp.data(), ref.cmp->data())) << "cmp, frame " << i;
                EXPECT_EQ(m->frames_since_update, ref.frames_since_update);
            } else if (auto* a = std::get_if<BackgroundAccumulating>(&state)) {
                ASSERT_TRUE(same_bits<float>(a->mean.data(), ref.mean->data())) << i;
                ASSERT_TRUE(same_bits<float>(a->meansq.data(), ref.meansq->data())) << i;
            }
        }
    }
}

TEST(BackgroundModel, LifecycleAndUpdateCadence) {
    TrackingConfig cfg;
    cfg.bg_update_interval = 4;
    BackgroundState state;
    Gray f(8, 6, 50);
    for (int i = 1; i <= 20; ++i) {
        auto r = background_step(state, f.view(), cfg);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r) << "frame " << i;
        EXPECT_EQ(std::holds_alternative<BackgroundModel>(state), i == 20) << i;
    }
    // From here every frame differs, so the mean moves exactly on the update frames: one Ready
    // frame in interval + 1.
    auto& model = std::get<BackgroundModel>(state);
    // `model` refers into `state` and stays usable only while that variant holds a
    // `BackgroundModel`. The build on frame 20 leaves the counter at 0, so frames 21 to 24 count
    // up and 25 is the first to update.
    std::vector<int> updated;
    for (int i = 21; i <= 35; ++i) {
        float before = model.mean.data()[0];
        // Values from 121 to 135 stay above the mean, which starts at 50, so an update cannot
        // leave it unchanged.
        Gray g(8, 6, static_cast<std::uint8_t>(100 + i));
        auto r = background_step(state, g.view(), cfg);
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r) << "frame " << i;
        if (model.mean.data()[0] != before) updated.push_back(i);
    }
    EXPECT_EQ(updated, (std::vector<int>{25, 30, 35}));

    // With updating off the counter keeps cycling but nothing changes.
    cfg.do_update_background_model = false;
    // Twelve frames at interval 4 pass two points where an update would be due, the fifth and the
    // tenth.
    float kept = model.mean.data()[0];
    for (int i = 0; i < 12; ++i) {
        Gray g(8, 6, 200);
        ASSERT_TRUE(background_step(state, g.view(), cfg));
    }
    EXPECT_EQ(model.mean.data()[0], kept);

    // A frame of another size fails the step and drops the model.
    Gray wrong(9, 6, 0);
    auto r = background_step(state, wrong.view(), cfg);
    EXPECT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<BackgroundEmpty>(state));
}

TEST(BackgroundModel, ComparisonValues) {
    TrackingConfig cfg;
    // A scene that never changes: no deviation, cmp 0 everywhere.
    {
        BackgroundState state;
        Gray f = [] {
            Gray g(6, 4, 0);
            for (int i = 0; i < 24; ++i) g.px[i] = static_cast<std::uint8_t>(i * 10);
            return g;
        }();
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(background_step(state, f.view(), cfg));
        auto& m = std::get<BackgroundModel>(state);
        for (int i = 0; i < 24; ++i) {
            EXPECT_EQ(m.mean.data()[i], f.px[i]);
            EXPECT_EQ(m.meansq.data()[i], static_cast<float>(f.px[i]) * f.px[i]);
            EXPECT_EQ(m.cmp.data()[i], 0);
        }
    }
    // mean 100 and mean of squares 10100: deviation 10.
    for (auto [n_sigma, want] : {std::pair{7.0f, 70}, std::pair{30.0f, 255}}) {
        Gray bg(2, 1, 100);
        auto m = testing_images::model_of(bg, 0);
        // The update folds in the frame (100, square 10000) first, which leaves 10100.
        m.meansq.data()[0] = (10100.0f - 500.0f) / 0.95f;
        m.meansq.data()[1] = m.meansq.data()[0];
        ASSERT_TRUE(m.update(bg.view(), 255, 5, n_sigma));
        EXPECT_EQ(m.cmp.data()[0], want);
    }
    // Pixels whose 8-bit mean is above the cutoff take the replacement.
    {
        Gray bg(3, 1, 0);
        bg.px = {199, 200, 201};
        auto m = testing_images::model_of(bg, 0);
        for (int i = 0; i < 3; ++i)
            m.meansq.data()[i] += 16.0f / 0.95f;  // deviation 4 after the update → cmp 28
        // The cutoff comparison is strict: a mean of 200 keeps its computed 28 and only 201 is
        // replaced by 5.
        ASSERT_TRUE(m.update(bg.view(), 200, 5, 7.0f));
        EXPECT_EQ(m.cmp.data()[0], 28);
        EXPECT_EQ(m.cmp.data()[1], 28);
        EXPECT_EQ(m.cmp.data()[2], 5);
    }
}

TEST(BackgroundModel, BuildFrameIsAveragedInTwice) {
    TrackingConfig cfg;
    BackgroundState state;
    Gray dark(1, 1, 0), bright(1, 1, 255);
    ASSERT_TRUE(background_step(state, dark.view(), cfg));
    // Eighteen bright frames leave the mean at 255 (1 − 0.95^18); the twentieth frame then counts
    // twice and brings the exponent to 20.
    for (int i = 2; i <= 19; ++i) ASSERT_TRUE(background_step(state, bright.view(), cfg));
    ASSERT_TRUE(background_step(state, bright.view(), cfg));
    auto& m = std::get<BackgroundModel>(state);
    // 255 (1 − 0.95^20) after the build's own update; 158.8 before it.
    EXPECT_NEAR(m.mean.data()[0], 255.0 * (1.0 - std::pow(0.95, 20)), 0.01);
    EXPECT_NEAR(m.mean.data()[0], 163.6, 0.05);
}

// Each update leaves one trace record of its seven checkpoint times, in milliseconds, separated by
// single spaces; a single pass takes them all at once.
TEST(BackgroundModel, UpdateTracesItsSevenCheckpointTimes) {
    tracker_test::LogRecorder log("info,image_tracker::background_model=trace");
    Gray bg(4, 3, 100);
    auto m = testing_images::model_of(bg, 0);
    ASSERT_TRUE(m.update(bg.view(), 255, 5, 7.0f));
    const std::string line = log.take();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 6) << line;
    std::istringstream in(line);
    std::vector<double> times;
    // Extraction stops at the first token that is not a number, so the count of seven also proves
    // that each token parsed.
    for (double t; in >> t;) times.push_back(t);
    ASSERT_EQ(times.size(), 7u) << line;
    for (double t : times) {
        EXPECT_GE(t, 0.0);
        EXPECT_EQ(t, times[0]);
    }

    // Nothing is written while trace is off for the target.
    orvale::log::set_filter_spec("info");
    ASSERT_TRUE(m.update(bg.view(), 255, 5, 7.0f));
    // The earlier `take` already removed the first record, so an empty text means the second
    // update wrote nothing.
    EXPECT_EQ(log.take(), "");
}

TEST(BackgroundModel, FloatTo8BitRoundsHalvesToEvenAndSaturates) {
    struct Case {
        float in;
        int out;
    };
    // The pair 2.5 → 2 and 3.5 → 4 tells half-to-even apart from rounding halves up, which would
    // give 3 and 4. NaN maps to 0 and the infinities to the ends of the range.
    const Case cases[] = {{2.4f, 2},     {2.6f, 3},          {2.5f, 2},       {3.5f, 4},
                          {-4.0f, 0},    {-0.5f, 0},         {254.5f, 254},   {255.49f, 255},
                          {300.7f, 255}, {std::nanf(""), 0}, {INFINITY, 255}, {-INFINITY, 0}};
    for (auto c : cases) EXPECT_EQ(saturate_round_u8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace image_tracker
