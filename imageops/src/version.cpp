#include "imageops/version.h"

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>

#include "imageops/ops.h"

namespace imageops {

namespace {

constexpr std::int32_t lib_major = 1;
constexpr std::int32_t lib_minor = 0;
constexpr std::int32_t lib_update = 0;

// Runs a few operations on tiny images and compares with answers worked out by hand. This
// catches a floating-point environment that flushes subnormals and a kernel variant chosen by
// the loader that misbehaves on this processor.
bool known_answers_hold() {
    const float in[8] = {2.4f,  2.6f, -4.0f, 300.7f, 2.5f, 3.5f, std::numeric_limits<float>::quiet_NaN(),
                         1e-40f};
    float f[8];
    std::memcpy(f, in, sizeof f);
    std::uint8_t out[8] = {};
    const ImageSize row{8, 1};
    if (!convert(ImageView<float>(in, 32, 8, 1), MutImageView<std::uint8_t>(out, 8, 8, 1), row,
                 RoundingMode::Near)) {
        return false;
    }
    const std::uint8_t want[8] = {2, 3, 0, 255, 2, 4, 0, 0};
    if (std::memcmp(out, want, sizeof out) != 0) return false;

    // A subnormal must survive a multiplication by one.
    if (!mul_c(1.0f, MutImageView<float>(f, 32, 8, 1), row) || f[7] != 1e-40f) return false;

    const std::uint8_t a[2] = {200, 10};
    const std::uint8_t b[2] = {50, 30};
    std::uint8_t d[2] = {};
    if (!sub(ImageView<std::uint8_t>(a, 2, 2, 1), ImageView<std::uint8_t>(b, 2, 2, 1),
             MutImageView<std::uint8_t>(d, 2, 2, 1), ImageSize{2, 1})) {
        return false;
    }
    return d[0] == 0 && d[1] == 20;
}

}  // namespace

LibVersion lib_version() {
    return LibVersion{lib_major, lib_minor, lib_update, 0, "imageops", "1.0.0", __DATE__};
}

Result<void> check_lib_version(const LibVersion& v) {
    if (v.major != header_version_major || v.minor != header_version_minor ||
        v.update != header_version_update) {
        return orvale::fail(ImageOpsError::from_kind(MismatchedCompileRuntimeVersions{}));
    }
    return {};
}

Result<void> imageops_check_version() {
    if (std::fegetround() != FE_TONEAREST || !known_answers_hold()) {
        return orvale::fail(status_error(status::not_ready_err));
    }
    return check_lib_version(lib_version());
}

}  // namespace imageops
