// How the end of a task on the event loop is seen. No task of the program may end with an
// exception; the completion handlers made here hand such an exception to the caller's report
// instead of dropping it, as asio::detached would.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace orvale {

// "<task> ended with an exception: <what>", or "<task> ended with an exception" for an exception
// that is not a std::exception.
std::string escaped_exception_text(std::string_view task, std::exception_ptr escaped);

// A completion handler for co_spawn of a task without a result: when the task named `task` ends
// with an exception, calls `report` with its escaped_exception_text; a normal end does nothing.
template <class Report>
auto on_escaped_exception(std::string task, Report report) {
    return [task = std::move(task), report = std::move(report)](std::exception_ptr escaped) mutable {
        if (escaped) report(escaped_exception_text(task, escaped));
    };
}

}  // namespace orvale
