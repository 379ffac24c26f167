// The pixel loops behind the operations: plain row loops over raw pointers with strides in
// elements, compiled once per instruction-set level (AVX2 and the baseline) and chosen at load
// time. Arguments have been checked by the caller. Every kernel takes its sources, then its
// destination (each as start and stride), then width and height, then its constants. Float results do not depend on the level:
// every loop does the same IEEE operations in the same order per pixel (no contraction).
#pragma once

#include <cstddef>
#include <cstdint>

namespace imageops::kernels {

using u8 = std::uint8_t;
using Stride = std::ptrdiff_t;

void fill_u8(u8* d, Stride ds, int w, int h, u8 value);
void fill_f32(float* d, Stride ds, int w, int h, float value);
void fill_masked_u8(const u8* m, Stride ms, u8* d, Stride ds, int w, int h, u8 value);
void copy_f32(const float* s, Stride ss, float* d, Stride ds, int w, int h);
void convert_u8_f32(const u8* s, Stride ss, float* d, Stride ds, int w, int h);
void convert_f32_u8_zero(const float* s, Stride ss, u8* d, Stride ds, int w, int h);
void convert_f32_u8_near(const float* s, Stride ss, u8* d, Stride ds, int w, int h);
void convert_f32_u8_financial(const float* s, Stride ss, u8* d, Stride ds, int w, int h);
void add_weighted_u8_f32(const u8* s, Stride ss, float* d, Stride ds, int w, int h, float alpha);
void add_weighted_f32(const float* s, Stride ss, float* d, Stride ds, int w, int h, float alpha);
void sqr_f32(float* d, Stride ds, int w, int h);
void sqrt_f32(float* d, Stride ds, int w, int h);
void abs_f32(const float* s, Stride ss, float* d, Stride ds, int w, int h);
void sub_f32(const float* s1, Stride s1s, const float* s2, Stride s2s, float* d, Stride ds, int w, int h);
void mul_c_f32(float* d, Stride ds, int w, int h, float value);
void sub_u8(const u8* s1, Stride s1s, const u8* s2, Stride s2s, u8* d, Stride ds, int w, int h);
void abs_diff_u8(const u8* s1, Stride s1s, const u8* s2, Stride s2s, u8* d, Stride ds, int w, int h);
void compare_greater_u8(const u8* s, Stride ss, u8* d, Stride ds, int w, int h, u8 value);
void threshold_less_val_u8(u8* d, Stride ds, int w, int h, u8 threshold, u8 value);
// The maximum of one row.
u8 row_max_u8(const u8* s, int w);

}  // namespace imageops::kernels
