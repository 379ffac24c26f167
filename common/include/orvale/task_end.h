// How the end of a task on the event loop is seen. No task of the program may end with an
// exception; the completion handlers made here hand such an exception to the caller's report
// instead of dropping it, as asio::detached would.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace orvale {

// The what() of an escaped std::exception; none for an exception of another type.
std::optional<std::string> escaped_what(std::exception_ptr escaped);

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

// The completion handler of an event-loop task whose failure ends that task only: what escapes
// is logged at error level as "<what> failed: <text>" ("<what> failed" for an exception that is
// not a std::exception) and the loop goes on. (Tasks whose end must end the program report
// through on_escaped_exception instead.)
//     asio::co_spawn(io, serve(...), orvale::report_escaped(log, "HTTP accept task"));
inline auto report_escaped(std::shared_ptr<spdlog::logger> logger, std::string what) {
    return [logger = std::move(logger), what = std::move(what)](std::exception_ptr escaped) {
        if (!escaped) return;
        if (auto text = escaped_what(std::move(escaped))) {
            SPDLOG_LOGGER_ERROR(logger, "{} failed: {}", what, *text);
        } else {
            SPDLOG_LOGGER_ERROR(logger, "{} failed", what);
        }
    };
}

}  // namespace orvale
