// The pixel loops built for the baseline instruction set only, under their own namespace.
#define IMAGEOPS_KERNEL
#define kernels kernels_baseline
#include "kernels.cpp"
