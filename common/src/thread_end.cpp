#include "orvale/thread_end.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace orvale {

namespace {

std::atomic<EscapedExceptionHandler> g_handler{nullptr};

void write_text(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The report written without allocating: the exception may be a failed allocation.
[[noreturn]] void report_plainly_and_exit(std::string_view thread) noexcept {
    write_text("error: ");
    write_text(thread);
    write_text(" ended with an exception");
    try {
        throw;
    } catch (const std::exception& e) {
        write_text(": ");
        write_text(e.what());
    } catch (...) {
        // Nothing more is known of an exception of another type.
    }
    write_text("\n");
    std::_Exit(1);
}

}  // namespace

void set_escaped_exception_handler(EscapedExceptionHandler handler) {
    g_handler.store(handler, std::memory_order_release);
}

void end_for_escaped_exception(std::string_view thread) noexcept {
    if (EscapedExceptionHandler handler = g_handler.load(std::memory_order_acquire)) {
        try {
            handler(thread);
        } catch (...) {
            // The report failed (memory may be short): the plain one below names the first
            // exception, which is still being handled in the caller's catch.
        }
    }
    report_plainly_and_exit(thread);
}

}  // namespace orvale
