// The pixel loops built for AVX2 (x86-64-v3) only, under their own namespace.
#define IMAGEOPS_KERNEL __attribute__((target("arch=x86-64-v3")))
#define kernels kernels_v3
#include "kernels.cpp"
