// The AVX2 and the baseline build of every pixel loop must give bit-identical results: the
// loader picks one per machine, and a tracker result must not depend on which.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kernels.h"

namespace imageops {
namespace kernels_baseline {
#include "kernels_decls.inc"
}
namespace kernels_v3 {
#include "kernels_decls.inc"
}

namespace {

using kernels::Stride;
using kernels::u8;

// Two images per pixel type, with awkward widths and strides so that vector loops, their tails
// and the row stepping are all exercised; the floats include NaN, infinities, negatives,
// subnormals and exact halves.
struct Inputs {
    // Strides are in elements and exceed the width, leaving 8 bytes or 4 floats unused at the end
    // of each row. A width of 53 is no multiple of 8, 16 or 32, so a loop over whole vectors has a
    // remainder to handle.
    static constexpr int w = 53, h = 9, s8 = 61, sf = 57;
    std::vector<u8> a8, b8;
    std::vector<float> af, bf;
    Inputs() : a8(s8 * h), b8(s8 * h), af(sf * h), bf(sf * h) {
        // The fixed seed makes a failure repeatable with the same build of the test.
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> byte(0, 255);
        std::uniform_real_distribution<float> real(-400.0f, 700.0f);
        const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  1e-40f,
                                  -0.0f,
                                  0.5f,
                                  2.5f,
                                  254.5f,
                                  255.5f,
                                  -0.5f};
        for (auto& v : a8) v = static_cast<u8>(byte(rng));
        for (auto& v : b8) v = static_cast<u8>(byte(rng));
        for (std::size_t i = 0; i < af.size(); ++i) {
            // Every seventh float is a special value, and the ten specials repeat every 70
            // elements, so each occurs at least seven times among the 513. As 57 is one more than
            // a multiple of 7, their columns move by one from row to row and they meet different
            // vector lanes.
            af[i] = i % 7 == 0 ? specials[(i / 7) % std::size(specials)] : real(rng);
            bf[i] = real(rng);
        }
    }
};

// Runs one build of every loop and appends all outputs, as bytes, to `out`.
template <class Set>
std::vector<unsigned char> run_all(const Inputs& in) {
    constexpr int w = Inputs::w, h = Inputs::h;
    std::vector<unsigned char> out;
    // Keeps the whole buffer, row padding included, so a stray write past the width by one build
    // is compared as well. Raw bytes are needed because NaN never equals itself and -0.0 equals
    // 0.0 when compared as floats.
    auto keep = [&](const auto& v) {
        const auto* p = reinterpret_cast<const unsigned char*>(v.data());
        out.insert(out.end(), p, p + v.size() * sizeof(v[0]));
    };
    std::vector<u8> d8(in.a8.size(), 0xEE);
    std::vector<float> df(in.af.size(), -1.0f);
    // Gives each loop the same starting contents whatever ran before it. Bytes get a marker that
    // shows through where a loop writes nothing; floats get `bf`, because the in-place loops read
    // their destination too.
    auto reset = [&] {
        std::fill(d8.begin(), d8.end(), u8{0xEE});
        df = in.bf;
    };
    reset();
    Set::fill_masked_u8(in.a8.data(), Inputs::s8, d8.data(), Inputs::s8, w, h, 17);
    keep(d8);
    reset();
    Set::convert_u8_f32(in.a8.data(), Inputs::s8, df.data(), Inputs::sf, w, h);
    keep(df);
    reset();
    // `af` carries the halves 0.5, 2.5 and 254.5, on which the rounding modes can differ, besides
    // NaN, infinities and values outside 0 to 255.
    Set::convert_f32_u8_zero(in.af.data(), Inputs::sf, d8.data(), Inputs::s8, w, h);
    keep(d8);
    reset();
    Set::convert_f32_u8_near(in.af.data(), Inputs::sf, d8.data(), Inputs::s8, w, h);
    keep(d8);
    reset();
    Set::convert_f32_u8_financial(in.af.data(), Inputs::sf, d8.data(), Inputs::s8, w, h);
    keep(d8);
    reset();
    // A fused multiply-add rounds once where separate operations round twice, so a build that
    // contracted the expression could differ here in the last bits.
    Set::add_weighted_u8_f32(in.a8.data(), Inputs::s8, df.data(), Inputs::sf, w, h, 0.05f);
    keep(df);
    reset();
    Set::add_weighted_f32(in.af.data(), Inputs::sf, df.data(), Inputs::sf, w, h, 0.05f);
    keep(df);
    reset();
    Set::sqr_f32(df.data(), Inputs::sf, w, h);
    keep(df);
    reset();
    // `bf` reaches down to -400, so the results for negative inputs are compared bit for bit too.
    Set::sqrt_f32(df.data(), Inputs::sf, w, h);
    keep(df);
    reset();
    Set::abs_f32(in.af.data(), Inputs::sf, df.data(), Inputs::sf, w, h);
    keep(df);
    reset();
    Set::sub_f32(in.af.data(), Inputs::sf, in.bf.data(), Inputs::sf, df.data(), Inputs::sf, w, h);
    keep(df);
    reset();
    Set::mul_c_f32(df.data(), Inputs::sf, w, h, 7.3f);
    keep(df);
    reset();
    Set::sub_u8(in.a8.data(), Inputs::s8, in.b8.data(), Inputs::s8, d8.data(), Inputs::s8, w, h);
    keep(d8);
    reset();
    Set::abs_diff_u8(in.a8.data(), Inputs::s8, in.b8.data(), Inputs::s8, d8.data(), Inputs::s8, w, h);
    keep(d8);
    reset();
    Set::compare_greater_u8(in.a8.data(), Inputs::s8, d8.data(), Inputs::s8, w, h, 128);
    keep(d8);
    // Starts from random bytes instead of calling `reset`: a buffer filled with 0xEE, which is
    // 238, would lie wholly above the threshold of 90. Assigning a copy leaves the shared input
    // unchanged for the next build.
    d8 = in.a8;
    Set::threshold_less_val_u8(d8.data(), Inputs::s8, w, h, 90, 3);
    keep(d8);
    reset();
    Set::copy_f32(in.af.data(), Inputs::sf, df.data(), Inputs::sf, w, h);
    keep(df);
    // This loop handles a single row and returns its maximum, so it adds one byte per row, nine in
    // total.
    for (int y = 0; y < h; ++y) out.push_back(Set::row_max_u8(in.a8.data() + y * Inputs::s8, w));
    return out;
}

// A namespace cannot be a template argument, so this wraps the function pointers of one namespace
// in a struct that `run_all` can take. A new kernel is compared only once it has a line here and a
// call in `run_all`.
#define IMAGEOPS_KERNEL_SET(name, ns)                                                   \
    struct name {                                                                       \
        static constexpr auto fill_masked_u8 = &ns::fill_masked_u8;                     \
        static constexpr auto convert_u8_f32 = &ns::convert_u8_f32;                     \
        static constexpr auto convert_f32_u8_zero = &ns::convert_f32_u8_zero;           \
        static constexpr auto convert_f32_u8_near = &ns::convert_f32_u8_near;           \
        static constexpr auto convert_f32_u8_financial = &ns::convert_f32_u8_financial; \
        static constexpr auto add_weighted_u8_f32 = &ns::add_weighted_u8_f32;           \
        static constexpr auto add_weighted_f32 = &ns::add_weighted_f32;                 \
        static constexpr auto sqr_f32 = &ns::sqr_f32;                                   \
        static constexpr auto sqrt_f32 = &ns::sqrt_f32;                                 \
        static constexpr auto abs_f32 = &ns::abs_f32;                                   \
        static constexpr auto sub_f32 = &ns::sub_f32;                                   \
        static constexpr auto mul_c_f32 = &ns::mul_c_f32;                               \
        static constexpr auto sub_u8 = &ns::sub_u8;                                     \
        static constexpr auto abs_diff_u8 = &ns::abs_diff_u8;                           \
        static constexpr auto compare_greater_u8 = &ns::compare_greater_u8;             \
        static constexpr auto threshold_less_val_u8 = &ns::threshold_less_val_u8;       \
        static constexpr auto copy_f32 = &ns::copy_f32;                                 \
        static constexpr auto row_max_u8 = &ns::row_max_u8;                             \
    }
IMAGEOPS_KERNEL_SET(Baseline, kernels_baseline);
IMAGEOPS_KERNEL_SET(V3, kernels_v3);
IMAGEOPS_KERNEL_SET(Dispatched, kernels);

TEST(KernelPaths, AvxAndBaselineBuildsAreBitIdentical) {
    // Running the AVX2 build on a processor without these features would stop the process with an
    // illegal instruction, so the check has to come before any call into it.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") ||
        !__builtin_cpu_supports("bmi2")) {
        GTEST_SKIP() << "this processor cannot run the AVX2 build";
    }
    const Inputs in;
    const auto base = run_all<Baseline>(in);
    const auto v3 = run_all<V3>(in);
    // Equal lengths keep the index into `v3` in range below; ASSERT ends the test otherwise.
    ASSERT_EQ(base.size(), v3.size());
    // The offset leads back to the loop at fault: the masked fill takes the first 61 × 9 = 549
    // bytes and the byte to float conversion the next 57 × 9 × 4 = 2052. Offset 600 is thus byte
    // 51 of that conversion, in float 12 of row 0.
    for (std::size_t i = 0; i < base.size(); ++i)
        ASSERT_EQ(base[i], v3[i]) << "first difference at output byte " << i;
    // The loops that the library itself calls have to match as well. Both builds agree by this
    // point, so this compares results and does not tell which variant the loader picked.
    EXPECT_EQ(run_all<Dispatched>(in), v3);
}

}  // namespace
}  // namespace imageops
