// The version record of the image code and the readiness check run once before any operation.
#pragma once

#include <cstdint>
#include <string>

#include "imageops/error.h"
#include "imageops/image.h"

namespace imageops {

// The version these headers describe; the compiled code reports its own in lib_version().
inline constexpr std::int32_t header_version_major = 1;
inline constexpr std::int32_t header_version_minor = 0;
inline constexpr std::int32_t header_version_update = 0;

struct LibVersion {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t update = 0;
    std::int32_t build = 0;
    std::string name;
    std::string version;
    std::string build_date;
};

// The record of the image code linked into the program.
LibVersion lib_version();

// MismatchedCompileRuntimeVersions unless major, minor and update equal the header's version.
Result<void> check_lib_version(const LibVersion& v);

// Readiness of the image code, in order: the floating-point environment rounds to nearest and
// each kernel gives known answers on a small image (else IppStatusError with not_ready_err);
// then check_lib_version(lib_version()). Call once per thread that runs operations, before the
// first one (the tracker's set-up does).
Result<void> imageops_check_version();

}  // namespace imageops
