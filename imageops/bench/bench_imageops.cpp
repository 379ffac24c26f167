// Times each image operation of the background model and the detection at 1280×1024 and prints
// the median over repeated runs, in milliseconds per operation.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imageops/imageops.h"

using namespace imageops;

namespace {

// Unwraps a result by moving its buffer out. A failure ends the program with status 1, so no
// timing is printed for an operation that failed.
template <class T>
ImageBuffer<T> must(Result<ImageBuffer<T>> r) {
    if (!r) {
        std::fprintf(stderr, "bench_imageops: %s\n", r.error().to_text().c_str());
        std::exit(1);
    }
    return std::move(r).value();
}

// The same check for results whose value is not needed. It runs inside the timed operations as
// well, where it costs one test per run.
template <class R>
void must_ok(const R& r) {
    if (!r) {
        std::fprintf(stderr, "bench_imageops: %s\n", r.error().to_text().c_str());
        std::exit(1);
    }
}

// Median milliseconds of `reps` runs after a few warm-up runs.
double median_ms(const std::function<void()>& op, int reps = 200) {
    // These runs are not timed, so first-touched memory and cold caches do not enter the median.
    for (int i = 0; i < 5; ++i) op();
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(reps));
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        op();
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    // Only the middle element has to be in its place, so a full sort is not needed. With 200 runs
    // this picks index 100, the upper of the two middle values. At least one run is required, or
    // the index would lie outside the vector.
    std::nth_element(ms.begin(), ms.begin() + reps / 2, ms.end());
    return ms[static_cast<std::size_t>(reps / 2)];
}

void report(const std::string& metric, double value) {
    std::printf("bench: %s = %.4f ms\n", metric.c_str(), value);
}

}  // namespace

int main() {
    must_ok(imageops_check_version());
    const int w = 1280, h = 1024;
    const ImageSize size{w, h};
    const std::string suffix = "_1280x1024";

    // The fixed seed gives the same frame each time, so figures from different runs of the program
    // compare like with like.
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> byte(0, 255);
    auto frame = must(ImageBuffer<std::uint8_t>::create(w, h, 0));
    for (auto& p : frame.data()) p = static_cast<std::uint8_t>(byte(rng));
    // These buffers are shared by the measurements below and many are overwritten on the way, so
    // moving a measurement can change the input of the later ones.
    auto mean8 = must(ImageBuffer<std::uint8_t>::create(w, h, 100));
    auto cmp = must(ImageBuffer<std::uint8_t>::create(w, h, 20));
    auto u8a = must(ImageBuffer<std::uint8_t>::create(w, h, 0));
    auto mask = must(ImageBuffer<std::uint8_t>::create(w, h, 0));
    auto mean = must(ImageBuffer<float>::from_u8(frame.view()));
    auto meansq = must(ImageBuffer<float>::create(w, h, 10000.0f));
    auto fa = must(ImageBuffer<float>::create(w, h, 3.0f));
    auto fb = must(ImageBuffer<float>::create(w, h, 0.0f));

    // Background accumulation and update.
    report("create_f32" + suffix, median_ms([&] { must(ImageBuffer<float>::create(w, h, 0.0f)); }));
    report("from_u8" + suffix, median_ms([&] { must(ImageBuffer<float>::from_u8(frame.view())); }));
    report("add_weighted_u8_f32" + suffix,
           median_ms([&] { must_ok(add_weighted(frame.view(), mean.mut_view(), size, 0.05f)); }));
    report("add_weighted_f32" + suffix,
           median_ms([&] { must_ok(add_weighted(fa.view(), meansq.mut_view(), size, 0.05f)); }));
    report("convert_u8_f32" + suffix,
           median_ms([&] { must_ok(convert(frame.view(), fa.mut_view(), size)); }));
    report("convert_f32_u8_near" + suffix,
           median_ms([&] { must_ok(convert(mean.view(), mean8.mut_view(), size, RoundingMode::Near)); }));
    report("copy_f32" + suffix, median_ms([&] { must_ok(copy(mean.view(), fb.mut_view(), size)); }));
    report("sqr_f32" + suffix, median_ms([&] { must_ok(sqr(fa.mut_view(), size)); }));
    report("fill_f32" + suffix, median_ms([&] { must_ok(fill(0.0f, fb.mut_view(), size)); }));
    report("sub_f32" + suffix,
           median_ms([&] { must_ok(sub(fa.view(), meansq.view(), fb.mut_view(), size)); }));
    report("abs_f32" + suffix, median_ms([&] { must_ok(abs(fb.view(), fa.mut_view(), size)); }));
    report("sqrt_f32" + suffix, median_ms([&] { must_ok(imageops::sqrt(fa.mut_view(), size)); }));
    // Works in place, and the factor 1 keeps the values unchanged however often it is repeated.
    report("mul_c_f32" + suffix, median_ms([&] { must_ok(mul_c(1.0f, fa.mut_view(), size)); }));
    // Has to run before fill_masked, which reads the mask left here. As created, the mask is all
    // zero.
    report("compare_c_greater_u8" + suffix,
           median_ms([&] { must_ok(compare_c_greater(mean8.view(), 200, mask.mut_view(), size)); }));
    report("fill_masked_u8" + suffix,
           median_ms([&] { must_ok(fill_masked(5, cmp.mut_view(), size, mask.view())); }));

    // Detection per frame.
    report("sub_u8" + suffix,
           median_ms([&] { must_ok(sub(mean8.view(), frame.view(), u8a.mut_view(), size)); }));
    report("abs_diff_u8" + suffix,
           median_ms([&] { must_ok(abs_diff(frame.view(), mean8.view(), u8a.mut_view(), size)); }));
    report("threshold_less_val_u8" + suffix,
           median_ms([&] { must_ok(threshold_less_val(cmp.mut_view(), size, 20, 20)); }));
    report("fill_u8" + suffix, median_ms([&] { must_ok(fill(std::uint8_t{0}, u8a.mut_view(), size)); }));
    // A peak search that has to read the whole image: the maximum sits in the last row.
    must_ok(fill(std::uint8_t{3}, u8a.mut_view(), size));
    // Both the refill and this single peak are set outside median_ms, so only the search is timed.
    u8a.data()[u8a.data().size() - 1] = 9;
    report("max_index_u8" + suffix, median_ms([&] { must_ok(max_index(u8a.view(), size)); }));

    // Per-feature work on a window of the default-sized neighbourhood.
    auto win = frame.view().sub_view({600, 500}, {61, 61});
    must_ok(win);
    // Created once and reused, so its set-up is not part of the measured time.
    MomentState st(AlgorithmHint::Fast);
    // The window has 3,721 pixels against 1,310,720 in a frame, so one run is short and 2,000 of
    // them steady the median.
    std::printf("bench: moments_61x61 = %.4f ms\n", median_ms([&] { must_ok(st.compute(*win)); }, 2000));
    return 0;
}
