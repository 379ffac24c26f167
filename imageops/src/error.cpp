#include "imageops/error.h"

namespace imageops {

namespace {

struct StatusEntry {
    std::int32_t status;
    const char* name;
    const char* text;
};

constexpr StatusEntry status_table[] = {
    {status::no_err, "ippStsNoErr", "No errors"},
    {status::bad_arg_err, "ippStsBadArgErr", "Function argument is out of range"},
    {status::size_err, "ippStsSizeErr", "Incorrect value for data size"},
    {status::null_ptr_err, "ippStsNullPtrErr", "Null pointer"},
    {status::mem_alloc_err, "ippStsMemAllocErr", "Not enough memory for the operation"},
    {status::step_err, "ippStsStepErr", "Step value is not valid"},
    {status::round_mode_not_supported_err, "ippStsRoundModeNotSupportedErr",
     "Rounding mode is not supported"},
    {status::not_ready_err, "ippStsNotReadyErr",
     "Image code is not ready: wrong floating-point environment or kernel result"},
};

const StatusEntry* find(std::int32_t s) {
    for (const auto& e : status_table) {
        if (e.status == s) return &e;
    }
    return nullptr;
}

}  // namespace

std::string status_name(std::int32_t s) {
    if (const auto* e = find(s)) return e->name;
    return "unknown status " + std::to_string(s);
}

std::string status_text(std::int32_t s) {
    if (const auto* e = find(s)) return e->text;
    return "Unknown status " + std::to_string(s);
}

}  // namespace imageops
