/*
 * Turns a status number into readable words through one constant table, searched from the front.
 * Both lookups share that search and fall back to a string holding the number, so an unlisted
 * status still gives usable output. IppStatusError takes its message from one lookup and its debug
 * payload from the other.
 */
#include "imageops/error.h"

namespace imageops {

namespace {

struct StatusEntry {
    std::int32_t status;
    const char* name;
    const char* text;
};

constexpr StatusEntry status_table[] = {
    {.status = status::no_err, .name = "ippStsNoErr", .text = "No errors"},
    {.status = status::bad_arg_err, .name = "ippStsBadArgErr", .text = "Function argument is out of range"},
    {.status = status::size_err, .name = "ippStsSizeErr", .text = "Incorrect value for data size"},
    {.status = status::null_ptr_err, .name = "ippStsNullPtrErr", .text = "Null pointer"},
    {.status = status::mem_alloc_err,
     .name = "ippStsMemAllocErr",
     .text = "Not enough memory for the operation"},
    {.status = status::step_err, .name = "ippStsStepErr", .text = "Step value is not valid"},
    {.status = status::round_mode_not_supported_err,
     .name = "ippStsRoundModeNotSupportedErr",
     .text = "Rounding mode is not supported"},
    {.status = status::not_ready_err,
     .name = "ippStsNotReadyErr",
     .text = "Image code is not ready: wrong floating-point environment or kernel result"},
};

// Gives a pointer into the static table, which callers need not free; null means the status is not
// listed.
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
    // -7, which has no row, gives "Unknown status -7" here.
    return "Unknown status " + std::to_string(s);
}

}  // namespace imageops
