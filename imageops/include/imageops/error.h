// The error type of the image layer and the status values its operations report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <orvale/error.h>

namespace imageops {

// Status values of the image operations. 0 is success; negative values are errors. Every value
// other than success is reported as the kind IppStatusError carrying it.
namespace status {
inline constexpr std::int32_t no_err = 0;
// An argument outside its range: a moment order above 3 or a channel other than 0.
inline constexpr std::int32_t bad_arg_err = -5;
// A width or height below 1, a rectangle larger than a view, or view data too short for its
// stride and size.
inline constexpr std::int32_t size_err = -6;
// A view without data.
inline constexpr std::int32_t null_ptr_err = -8;
// An image too large to allocate.
inline constexpr std::int32_t mem_alloc_err = -9;
// A row stride that is not positive, is shorter than a row, or does not hold whole elements.
inline constexpr std::int32_t step_err = -14;
// A rounding mode that the conversion does not offer.
inline constexpr std::int32_t round_mode_not_supported_err = -213;
// The readiness check found the floating-point environment or a kernel giving wrong results.
inline constexpr std::int32_t not_ready_err = -300;
}  // namespace status

// The symbolic name of a status ("ippStsSizeErr"), or "unknown status <n>".
std::string status_name(std::int32_t status);
// The human text of a status ("Incorrect value for data size").
std::string status_text(std::int32_t status);

// ---- Kinds, in their fixed order after Msg ---------------------------------------------------

// An operation returned a status other than success.
struct IppStatusError {
    static constexpr std::string_view name = "IppStatusError";
    std::int32_t status = 0;
    std::string text() const { return "IppStatusError: " + status_text(status); }
    std::string debug_payload() const { return status_name(status); }
};
struct MismatchedTypes {
    static constexpr std::string_view name = "MismatchedTypes";
};
struct NoImageOpsImplementation {
    static constexpr std::string_view name = "NoImageOpsImplementation";
};
// A moment was asked of a state into which no moments were computed.
struct MomentStateNotInitialized {
    static constexpr std::string_view name = "MomentStateNotInitialized";
};
struct NotImplemented {
    static constexpr std::string_view name = "NotImplemented";
};
struct UnsupportedDataType {
    static constexpr std::string_view name = "UnsupportedDataType";
};
struct UnsupportedChannelType {
    static constexpr std::string_view name = "UnsupportedChannelType";
};
struct FailedAlloc {
    static constexpr std::string_view name = "FailedAlloc";
};
// The image code linked at run time is not the version the headers describe.
struct MismatchedCompileRuntimeVersions {
    static constexpr std::string_view name = "MismatchedCompileRuntimeVersions";
};

struct ImageOpsErrorTag {};
using ImageOpsError = orvale::BasicError<ImageOpsErrorTag, orvale::Msg, IppStatusError, MismatchedTypes,
                                         NoImageOpsImplementation, MomentStateNotInitialized, NotImplemented,
                                         UnsupportedDataType, UnsupportedChannelType, FailedAlloc,
                                         MismatchedCompileRuntimeVersions>;

// An IppStatusError error with `status`.
inline ImageOpsError status_error(std::int32_t s) { return ImageOpsError::from_kind(IppStatusError{s}); }

}  // namespace imageops
