// How a thread ends when its body throws. A thread of this program may not end with an
// exception: std::thread would end the process through std::terminate, with the runtime's
// "terminate called ..." and no report. Every thread body is wrapped instead, so that whatever
// escapes it (std::bad_alloc included) ends the process through one handler, which the
// application sets to its fatal report.
#pragma once

#include <string_view>
#include <utility>

namespace orvale {

// Called inside a catch (...) with the name of the thread whose body threw; must not return.
using EscapedExceptionHandler = void (*)(std::string_view thread);

// Sets the handler for every later escape; the application sets its fatal report here before it
// starts any thread.
void set_escaped_exception_handler(EscapedExceptionHandler handler);

// Ends the process for the exception being handled, which escaped the thread `thread`. The
// handler set above reports it; without one, or when the handler itself fails (memory may be
// short), "error: <thread> ended with an exception: <what>" goes to standard error and the
// process ends with status 1. Call it only inside a catch.
[[noreturn]] void end_for_escaped_exception(std::string_view thread) noexcept;

// `body` (callable without arguments) wrapped so that whatever it throws ends the process
// through end_for_escaped_exception. `thread` must name a string that outlives the thread.
template <class Body>
auto ending_on_exception(std::string_view thread, Body&& body) {
    return [thread, body = std::forward<Body>(body)]() mutable {
        try {
            body();
        } catch (...) {
            end_for_escaped_exception(thread);
        }
    };
}

}  // namespace orvale
