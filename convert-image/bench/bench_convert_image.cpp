// Milliseconds per frame of frame_to_jpeg beside a bare TurboJPEG call on the same pixels.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>

#include <turbojpeg.h>

#include "convert_image/convert_image.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kWidth = 1280, kHeight = 1024;

// A camera-like image: a smooth background with sensor noise and a few bright spots.
std::vector<std::uint8_t> scene() {
    std::vector<std::uint8_t> px(std::size_t{kWidth} * kHeight);
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 3.0);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            double v = 60.0 + 40.0 * x / kWidth + 30.0 * y / kHeight + noise(rng);
            for (int s = 0; s < 5; ++s) {
                double dx = x - (200.0 + 200 * s), dy = y - (150.0 + 170 * s);
                if (dx * dx + dy * dy < 64) v = 240;
            }
            px[std::size_t{y} * kWidth + x] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
    return px;
}

// Best of several timed rounds, in milliseconds per call.
double ms_per_call(const std::function<void()>& fn) {
    fn();  // warm-up: first-call set-up is not what is measured
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        constexpr int kCalls = 20;
        auto t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i) fn();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kCalls;
        best = std::min(best, ms);
    }
    return best;
}

// The bare encoder: one compressor and a worst-case buffer made once, then only tjCompress2.
double bare_ms(const std::vector<std::uint8_t>& pixels, bool colour, int quality) {
    tjhandle h = tjInitCompress();
    int subsamp = colour ? TJSAMP_444 : TJSAMP_GRAY;
    unsigned long cap = tjBufSize(kWidth, kHeight, subsamp);
    unsigned char* buf = tjAlloc(static_cast<int>(cap));
    double ms = ms_per_call([&] {
        unsigned long size = cap;
        if (tjCompress2(h, pixels.data(), kWidth, 0, kHeight, colour ? TJPF_RGB : TJPF_GRAY, &buf, &size, subsamp,
                        quality, TJFLAG_NOREALLOC) != 0) {
            std::fprintf(stderr, "tjCompress2: %s\n", tjGetErrorStr2(h));
            std::exit(1);
        }
    });
    tjFree(buf);
    tjDestroy(h);
    return ms;
}

double ours_ms(const grabline::Frame& frame, int quality) {
    return ms_per_call([&] {
        auto r = convert_image::frame_to_jpeg(frame, static_cast<std::uint8_t>(quality));
        if (!r) {
            std::fprintf(stderr, "frame_to_jpeg: %s\n", r.error().to_debug_text().c_str());
            std::exit(1);
        }
    });
}

void report(const char* name, double ours, double bare) {
    std::printf("bench: jpeg_%s_ms_%ux%u = %.3f ms\n", name, kWidth, kHeight, ours);
    std::printf("bench: jpeg_%s_bare_tjcompress2_ms_%ux%u = %.3f ms\n", name, kWidth, kHeight, bare);
    std::printf("bench: jpeg_%s_vs_bare_ratio_%ux%u = %.3f x\n", name, kWidth, kHeight, ours / bare);
}

}  // namespace

int main() {
    grabline::Frame grey;
    grey.image_data = scene();
    grey.roi = {0, 0, kWidth, kHeight};
    grey.stride = kWidth;
    grey.pixel_format = grabline::PixelFormat::mono8();

    grabline::Frame bayer = grey;
    bayer.pixel_format = grabline::PixelFormat(grabline::PixelFormatKind::BayerRGGB8);
    auto rgb = convert_image::bayer_to_rgb8(bayer);
    if (!rgb) return 1;

    report("grey_q80", ours_ms(grey, 80), bare_ms(grey.image_data, false, 80));
    // The bare figure encodes the already demosaiced RGB image; the difference is the demosaic.
    report("bayer_rgb_q80", ours_ms(bayer, 80), bare_ms(rgb->image_data, true, 80));
    report("grey_q99", ours_ms(grey, 99), bare_ms(grey.image_data, false, 99));
    return 0;
}
