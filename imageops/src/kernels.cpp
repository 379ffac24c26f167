#include "kernels.h"

#include <cmath>

// Each kernel is built for AVX2 and for the baseline; the loader picks one per process. A test
// builds this file once more per level, with IMAGEOPS_KERNEL naming one level, to compare them.
// Sanitizer builds get the baseline only: the loader resolves the choice before the sanitizer's
// run-time is ready, which crashes the thread sanitizer at start.
#ifndef IMAGEOPS_KERNEL
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IMAGEOPS_KERNEL
#else
#define IMAGEOPS_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
#endif

namespace imageops::kernels {

namespace {

// Clamps to 0..255 such that NaN gives 0: the first comparison is false for NaN.
inline float clamp_0_255(float v) {
    v = v > 0.0f ? v : 0.0f;
    return v < 255.0f ? v : 255.0f;
}

}  // namespace

IMAGEOPS_KERNEL void fill_u8(u8* d, Stride ds, int w, int h, u8 value) {
    for (int y = 0; y < h; ++y, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = value;
    }
}

IMAGEOPS_KERNEL void fill_f32(float* d, Stride ds, int w, int h, float value) {
    for (int y = 0; y < h; ++y, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = value;
    }
}

IMAGEOPS_KERNEL void fill_masked_u8(const u8* m, Stride ms, u8* d, Stride ds, int w, int h, u8 value) {
    for (int y = 0; y < h; ++y, d += ds, m += ms) {
        for (int x = 0; x < w; ++x) d[x] = m[x] != 0 ? value : d[x];
    }
}

IMAGEOPS_KERNEL void copy_f32(const float* s, Stride ss, float* d, Stride ds, int w, int h) {
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = s[x];
    }
}

IMAGEOPS_KERNEL void convert_u8_f32(const u8* s, Stride ss, float* d, Stride ds, int w, int h) {
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = static_cast<float>(s[x]);
    }
}

// Clamping before rounding gives the same result as rounding first: every value in 0..255 is
// representable, and a value below 0 (or above 255) rounds to at most 0 (at least 255).
IMAGEOPS_KERNEL void convert_f32_u8_zero(const float* s, Stride ss, u8* d, Stride ds, int w, int h) {
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = static_cast<u8>(static_cast<int>(clamp_0_255(s[x])));
    }
}

IMAGEOPS_KERNEL void convert_f32_u8_near(const float* s, Stride ss, u8* d, Stride ds, int w, int h) {
    // nearbyint rounds by the current mode, which the readiness check requires to be to
    // nearest (halves to even).
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        for (int x = 0; x < w; ++x)
            d[x] = static_cast<u8>(static_cast<int>(std::nearbyint(clamp_0_255(s[x]))));
    }
}

IMAGEOPS_KERNEL void convert_f32_u8_financial(const float* s, Stride ss, u8* d, Stride ds, int w, int h) {
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        for (int x = 0; x < w; ++x) {
            const float v = clamp_0_255(s[x]);
            const int t = static_cast<int>(v);
            // v is not negative, so "away from zero" means up. The fraction v − t and its double
            // are exact for 0 ≤ v ≤ 255, and the double truncates to 1 exactly when the
            // fraction is at least one half.
            const float frac = v - static_cast<float>(t);
            d[x] = static_cast<u8>(t + static_cast<int>(frac + frac));
        }
    }
}

IMAGEOPS_KERNEL void add_weighted_u8_f32(const u8* s, Stride ss, float* d, Stride ds, int w, int h,
                                         float alpha) {
    const float keep = 1.0f - alpha;
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = d[x] * keep + static_cast<float>(s[x]) * alpha;
    }
}

IMAGEOPS_KERNEL void add_weighted_f32(const float* s, Stride ss, float* d, Stride ds, int w, int h,
                                      float alpha) {
    const float keep = 1.0f - alpha;
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = d[x] * keep + s[x] * alpha;
    }
}

IMAGEOPS_KERNEL void sqr_f32(float* d, Stride ds, int w, int h) {
    for (int y = 0; y < h; ++y, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = d[x] * d[x];
    }
}

IMAGEOPS_KERNEL void sqrt_f32(float* d, Stride ds, int w, int h) {
    for (int y = 0; y < h; ++y, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = __builtin_sqrtf(d[x]);
    }
}

IMAGEOPS_KERNEL void abs_f32(const float* s, Stride ss, float* d, Stride ds, int w, int h) {
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = std::fabs(s[x]);
    }
}

IMAGEOPS_KERNEL void sub_f32(const float* s1, Stride s1s, const float* s2, Stride s2s, float* d, Stride ds,
                             int w, int h) {
    for (int y = 0; y < h; ++y, s1 += s1s, s2 += s2s, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = s2[x] - s1[x];
    }
}

IMAGEOPS_KERNEL void mul_c_f32(float* d, Stride ds, int w, int h, float value) {
    for (int y = 0; y < h; ++y, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = d[x] * value;
    }
}

IMAGEOPS_KERNEL void sub_u8(const u8* s1, Stride s1s, const u8* s2, Stride s2s, u8* d, Stride ds, int w,
                            int h) {
    for (int y = 0; y < h; ++y, s1 += s1s, s2 += s2s, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = s2[x] > s1[x] ? static_cast<u8>(s2[x] - s1[x]) : u8{0};
    }
}

IMAGEOPS_KERNEL void abs_diff_u8(const u8* s1, Stride s1s, const u8* s2, Stride s2s, u8* d, Stride ds, int w,
                                 int h) {
    for (int y = 0; y < h; ++y, s1 += s1s, s2 += s2s, d += ds) {
        for (int x = 0; x < w; ++x) {
            const u8 a = s1[x];
            const u8 b = s2[x];
            d[x] = static_cast<u8>((a > b ? a : b) - (a > b ? b : a));
        }
    }
}

IMAGEOPS_KERNEL void compare_greater_u8(const u8* s, Stride ss, u8* d, Stride ds, int w, int h, u8 value) {
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = s[x] > value ? u8{255} : u8{0};
    }
}

IMAGEOPS_KERNEL void threshold_less_val_u8(u8* d, Stride ds, int w, int h, u8 threshold, u8 value) {
    for (int y = 0; y < h; ++y, d += ds) {
        for (int x = 0; x < w; ++x) d[x] = d[x] < threshold ? value : d[x];
    }
}

IMAGEOPS_KERNEL u8 row_max_u8(const u8* s, int w) {
    u8 m = 0;
    for (int x = 0; x < w; ++x) m = s[x] > m ? s[x] : m;
    return m;
}

}  // namespace imageops::kernels
