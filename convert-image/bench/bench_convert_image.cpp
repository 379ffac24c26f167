// Milliseconds per frame of frame_to_jpeg beside a bare TurboJPEG call on the same pixels.
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <span>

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

// Milliseconds per call of one function.
double time_calls(const std::function<void()>& fn, int calls) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / calls;
}

struct Pair {
    double ours = 1e300;
    double bare = 1e300;
};

// Best of several rounds for each; the two take turns within every round so that both see the
// same load on the machine.
Pair compare(const std::function<void()>& ours, const std::function<void()>& bare) {
    ours();  // warm-up: first-call set-up is not what is measured
    bare();
    Pair best;
    for (int round = 0; round < 15; ++round) {
        best.ours = std::min(best.ours, time_calls(ours, 10));
        best.bare = std::min(best.bare, time_calls(bare, 10));
    }
    return best;
}

// The bare encoder: one compressor and a worst-case buffer made once, then only tjCompress2.
class Bare {
public:
    Bare(std::span<const std::uint8_t> pixels, bool colour, int quality)
        : pixels_(pixels),
          colour_(colour),
          quality_(quality),
          handle_(tjInitCompress()),
          subsamp_(colour ? TJSAMP_444 : TJSAMP_GRAY),
          capacity_(tjBufSize(kWidth, kHeight, subsamp_)),
          buffer_(tjAlloc(static_cast<int>(capacity_))) {}
    ~Bare() {
        tjFree(buffer_);
        tjDestroy(handle_);
    }
    void operator()() {
        unsigned long size = capacity_;
        if (tjCompress2(handle_, pixels_.data(), kWidth, 0, kHeight, colour_ ? TJPF_RGB : TJPF_GRAY, &buffer_,
                        &size, subsamp_, quality_, TJFLAG_NOREALLOC) != 0) {
            std::fprintf(stderr, "tjCompress2: %s\n", tjGetErrorStr2(handle_));
            std::exit(1);
        }
    }

private:
    std::span<const std::uint8_t> pixels_;
    bool colour_;
    int quality_;
    tjhandle handle_;
    int subsamp_;
    unsigned long capacity_;
    unsigned char* buffer_;
};

std::function<void()> ours(const grabline::Frame& frame, int quality) {
    return [&frame, quality] {
        auto r = convert_image::frame_to_jpeg(frame, static_cast<std::uint8_t>(quality));
        if (!r) {
            std::fprintf(stderr, "frame_to_jpeg: %s\n", r.error().to_debug_text().c_str());
            std::exit(1);
        }
    };
}

void report(const char* name, Pair p) {
    const double ours = p.ours, bare = p.bare;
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

    {
        Bare bare(grey.image_data, false, 80);
        report("grey_q80", compare(ours(grey, 80), std::ref(bare)));
    }
    {
        // The bare figure encodes the already demosaiced RGB image; the difference is the demosaic.
        Bare bare(rgb->image_data, true, 80);
        report("bayer_rgb_q80", compare(ours(bayer, 80), std::ref(bare)));
    }
    {
        Bare bare(grey.image_data, false, 99);
        report("grey_q99", compare(ours(grey, 99), std::ref(bare)));
    }
    return 0;
}
