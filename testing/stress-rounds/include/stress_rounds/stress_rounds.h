// How many rounds a stress test runs: the test's own default, short enough for every CI run, or
// the positive number ORVALE_STRESS_ROUNDS names, to run it longer (in the sanitizer builds too).
#pragma once

#include <cstdlib>

namespace stress {

inline int rounds(int ci_default) {
    if (const char* v = std::getenv("ORVALE_STRESS_ROUNDS")) {
        int n = std::atoi(v);
        if (n > 0) return n;
    }
    return ci_default;
}

}  // namespace stress
