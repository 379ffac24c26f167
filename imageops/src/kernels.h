// The pixel loops behind the operations: plain row loops over raw pointers with strides in
// elements, compiled once per instruction-set level (AVX2 and the baseline) and chosen at load
// time. Arguments have been checked by the caller. Every kernel takes its sources, then its
// destination (each as start and stride), then width and height, then its constants. Float
// results do not depend on the level: every loop does the same IEEE operations in the same order
// per pixel (no contraction).
#pragma once

#include <cstddef>
#include <cstdint>

namespace imageops::kernels {

#include "kernels_decls.inc"

}  // namespace imageops::kernels
