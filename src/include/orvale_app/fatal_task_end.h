// The completion handler of the program's tasks on the event loop.
#pragma once

#include <string>
#include <utility>

#include "orvale/task_end.h"
#include "orvale_app/app_error.h"

namespace orvale {

// None of the program's tasks may end with an exception, and one that does takes the program
// with it, with the report of report_fatal_and_exit: "<task> ended with an exception: <what>".
inline auto fatal_on_exception(std::string task) {
    return on_escaped_exception(std::move(task), [](std::string text) {
        report_fatal_and_exit(Error::from_string(std::move(text)));
    });
}

}  // namespace orvale
