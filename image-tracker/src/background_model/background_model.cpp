#include "background_model/background_model.h"

#include <array>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <orvale/log.h>

#include "image_result.h"

#include "hot_loop.h"

namespace image_tracker {
namespace {

using imageops::ImageBuffer;
using imageops::ImageView;

const auto& bg_log() {
    const auto& log = orvale::log::target<"image_tracker::background_model">();
    return log;
}

// The first frame: mean := frame, meansq := frame².
ORVALE_HOT_LOOP void first_row(const std::uint8_t* __restrict f, float* __restrict mean,
                               float* __restrict meansq, int w) {
    for (int x = 0; x < w; ++x) {
        float v = static_cast<float>(f[x]);
        mean[x] = v;
        meansq[x] = v * v;
    }
}

// mean := mean (1 − α) + f α; meansq := meansq (1 − α) + f² α.
ORVALE_HOT_LOOP void accumulate_row(const std::uint8_t* __restrict f, float* __restrict mean,
                                    float* __restrict meansq, int w, float alpha, float keep) {
    for (int x = 0; x < w; ++x) {
        float v = static_cast<float>(f[x]);
        mean[x] = mean[x] * keep + v * alpha;
        float sq = v * v;
        meansq[x] = meansq[x] * keep + sq * alpha;
    }
}

// One row of BackgroundModel::update: the accumulation, then mean8, the deviation and cmp.
ORVALE_HOT_LOOP void update_row(const std::uint8_t* __restrict f, float* __restrict mean,
                                std::uint8_t* __restrict mean8, float* __restrict meansq,
                                std::uint8_t* __restrict cmp, int w, float alpha, float keep, float n_sigma,
                                float cutoff, float replacement) {
    for (int x = 0; x < w; ++x) {
        float v = static_cast<float>(f[x]);
        float m = mean[x] * keep + v * alpha;
        mean[x] = m;
        float sq = v * v;
        float ms = meansq[x] * keep + sq * alpha;
        meansq[x] = ms;
        float var = ms - m * m;
        float dev = std::sqrt(std::fabs(var)) * n_sigma;
        // Both 8-bit results are chosen as integral floats and narrowed once at the end, which
        // keeps the loop in 32-bit lanes; rm > cutoff is the same test as mean8 > cutoff.
        float rm = round_clamp_0_255(m);
        float sel = rm > cutoff ? replacement : round_clamp_0_255(dev);
        mean8[x] = static_cast<std::uint8_t>(static_cast<std::int32_t>(rm));
        cmp[x] = static_cast<std::uint8_t>(static_cast<std::int32_t>(sel));
    }
}

// The update's trace record keeps one time for each of the seven checkpoints of the whole-image
// steps that its single pass replaces; done in one pass, they are all the same time: the
// milliseconds since `start`.
constexpr std::size_t kUpdateCheckpoints = 7;

void trace_update_time(std::chrono::steady_clock::time_point start) {
    if (!bg_log()->should_log(spdlog::level::trace)) return;
    std::array<double, kUpdateCheckpoints> times;
    times.fill(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    SPDLOG_LOGGER_TRACE(bg_log(), "{}", fmt::join(times, " "));
}

// The frame must hold the background's size.
Result<void> check_frame(const ImageView<std::uint8_t>& frame, imageops::ImageSize size) {
    if (frame.size() != size)
        return orvale::fail(from_imageops(imageops::status_error(imageops::status::size_err)));
    return img(imageops::check(frame, size));
}

}  // namespace

Result<void> BackgroundModel::update(const ImageView<std::uint8_t>& frame, std::uint8_t cutoff,
                                     std::uint8_t replacement, float n_sigma) {
    auto start = std::chrono::steady_clock::now();
    const auto size = mean.size();
    ORVALE_TRY(check_frame(frame, size));
    const float alpha = kBackgroundAlpha;
    const float keep = 1.0f - alpha;
    const int w = size.width;
    for (int y = 0; y < size.height; ++y) {
        const std::size_t o = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        update_row(frame.row(y).data(), mean.data().data() + o, mean8.data().data() + o,
                   meansq.data().data() + o, cmp.data().data() + o, w, alpha, keep, n_sigma, cutoff,
                   replacement);
    }
    trace_update_time(start);
    return {};
}

namespace {

// Empty: the first frame starts the accumulation.
Result<BackgroundAccumulating> start_accumulating(const ImageView<std::uint8_t>& frame) {
    const auto size = frame.size();
    ORVALE_TRY(check_frame(frame, size));
    auto mean = ORVALE_TRY(img(ImageBuffer<float>::create(size.width, size.height, 0.0f)));
    auto meansq = ORVALE_TRY(img(ImageBuffer<float>::create(size.width, size.height, 0.0f)));
    for (int y = 0; y < size.height; ++y) {
        const std::size_t o = static_cast<std::size_t>(y) * static_cast<std::size_t>(size.width);
        first_row(frame.row(y).data(), mean.data().data() + o, meansq.data().data() + o, size.width);
    }
    return BackgroundAccumulating{1, std::move(mean), std::move(meansq)};
}

// Folds one more frame into the running means.
Result<void> accumulate(BackgroundAccumulating& acc, const ImageView<std::uint8_t>& frame) {
    const float alpha = kBackgroundAlpha;
    const float keep = 1.0f - alpha;
    const auto size = acc.mean.size();
    ORVALE_TRY(check_frame(frame, size));
    for (int y = 0; y < size.height; ++y) {
        const std::size_t o = static_cast<std::size_t>(y) * static_cast<std::size_t>(size.width);
        accumulate_row(frame.row(y).data(), acc.mean.data().data() + o, acc.meansq.data().data() + o,
                       size.width, alpha, keep);
    }
    acc.count += 1;
    return {};
}

// The model from the accumulated means, which it takes over. mean8 and cmp are written by the
// update, which folds the frame that completed the accumulation in a second time.
Result<BackgroundModel> build_model(BackgroundAccumulating& acc, const ImageView<std::uint8_t>& frame,
                                    const TrackingConfig& config) {
    const auto size = acc.mean.size();
    auto mean8 = ORVALE_TRY(img(ImageBuffer<std::uint8_t>::create(size.width, size.height, 0)));
    auto cmp = ORVALE_TRY(img(ImageBuffer<std::uint8_t>::create(size.width, size.height, 0)));
    auto diff = ORVALE_TRY(img(ImageBuffer<std::uint8_t>::create(size.width, size.height, 0)));
    auto excess = ORVALE_TRY(img(ImageBuffer<std::uint8_t>::create(size.width, size.height, 0)));
    BackgroundModel model{std::move(acc.mean),
                          std::move(mean8),
                          std::move(acc.meansq),
                          std::move(cmp),
                          imageops::Point{0, 0},
                          size,
                          imageops::MomentState(imageops::AlgorithmHint::Fast),
                          std::move(diff),
                          std::move(excess),
                          0,
                          std::vector<std::uint8_t>(static_cast<std::size_t>(size.height)),
                          std::vector<std::int32_t>(static_cast<std::size_t>(size.height))};
    ORVALE_TRY(model.update(frame, config.bright_non_gaussian_cutoff, config.bright_non_gaussian_replacement,
                            config.n_sigma));
    return model;
}

// The step of each state: whether detection runs on this frame. A step that moves the state on
// replaces `state`, which holds the alternative it was given; it touches that alternative no more
// after the replacement.
Result<bool> step(BackgroundEmpty&, BackgroundState& state, const ImageView<std::uint8_t>& frame,
                  const TrackingConfig&) {
    state = ORVALE_TRY(start_accumulating(frame));
    return false;
}

Result<bool> step(BackgroundAccumulating& acc, BackgroundState& state, const ImageView<std::uint8_t>& frame,
                  const TrackingConfig& config) {
    ORVALE_TRY(accumulate(acc, frame));
    if (acc.count < kBackgroundFrames) return false;
    state = ORVALE_TRY(build_model(acc, frame, config));
    return false;
}

// Ready: the model is refreshed every bg_update_interval + 1 frames while updating is on.
Result<bool> step(BackgroundModel& model, BackgroundState&, const ImageView<std::uint8_t>& frame,
                  const TrackingConfig& config) {
    ORVALE_TRY(check_frame(frame, model.region_size));
    if (model.frames_since_update < config.bg_update_interval) {
        model.frames_since_update += 1;
    } else {
        model.frames_since_update = 0;
        if (config.do_update_background_model) {
            ORVALE_TRY(model.update(frame, config.bright_non_gaussian_cutoff,
                                    config.bright_non_gaussian_replacement, config.n_sigma));
        }
    }
    return true;
}

}  // namespace

Result<bool> background_step(BackgroundState& state, const ImageView<std::uint8_t>& frame,
                             const TrackingConfig& config) {
    auto r = std::visit([&](auto& current) { return step(current, state, frame, config); }, state);
    if (!r) state = BackgroundEmpty{};
    return r;
}

}  // namespace image_tracker
