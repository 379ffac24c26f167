// Marks a per-pixel loop for a second, AVX2 build chosen at load time on processors that have it.
// Sanitizer builds keep one plain build: the load-time choice runs before their runtime is ready.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ORVALE_NO_CLONES)
#define ORVALE_HOT_LOOP static
#else
#define ORVALE_HOT_LOOP __attribute__((target_clones("arch=x86-64-v3", "default"))) static
#endif
