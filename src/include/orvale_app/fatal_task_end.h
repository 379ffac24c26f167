// The completion handler of the program's tasks on the event loop.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "orvale/task_end.h"
#include "orvale/thread_end.h"
#include "orvale_app/app_error.h"

namespace orvale {

// None of the program's tasks may end with an exception, and one that does takes the program
// with it, with the report of report_fatal_and_exit: "<task> ended with an exception: <what>".
inline auto fatal_on_exception(std::string task) {
    return on_escaped_exception(std::move(task), [](std::string text) {
        report_fatal_and_exit(Error::from_string(std::move(text)));
    });
}

// The same for a thread of the program, from the catch (...) around its body: an exception of
// any type that escapes it ends the program with the report "<thread> ended with an exception:
// <what>" ("<thread> ended with an exception" when it is not a std::exception), never with the
// runtime's abort. Call it only while an exception is being handled.
[[noreturn]] inline void report_escaped_exception_and_exit(std::string_view thread) {
    report_fatal_and_exit(Error::from_string(escaped_exception_text(thread, std::current_exception())));
}

// Makes the threads of the lower components (the camera back-end's, the FMF writer's, the ROS
// side's), which end through orvale::end_for_escaped_exception, end with the same report.
// Called once at start, before any thread starts.
inline void install_escaped_exception_report() {
    set_escaped_exception_handler([](std::string_view thread) { report_escaped_exception_and_exit(thread); });
}

}  // namespace orvale
