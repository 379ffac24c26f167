// Starting the application's own threads.
#pragma once

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "orvale_app/app_error.h"
#include "orvale_app/fatal_task_end.h"

namespace orvale {

// Starts a thread running `body`. A `name` (at most 15 characters) tells the thread apart in ps,
// perf and the benchmarks, and names it in the report of an exception that escapes `body`: that
// ends the program with report_escaped_exception_and_exit. A thread the system cannot start is
// an IoError.
template <class Body>
AppResult<std::thread> start_thread(const char* name, Body&& body) {
    std::thread thread;
    try {
        thread = std::thread([name, body = std::forward<Body>(body)]() mutable {
            try {
                body();
            } catch (...) {
                report_escaped_exception_and_exit(name ? name : "a thread");
            }
        });
    } catch (const std::system_error& e) {
        return fail(from_io_error(IoError::from_errno(e.code().value())));
    }
    if (name) pthread_setname_np(thread.native_handle(), name);
    return thread;
}

// The same for a thread that nobody joins.
template <class Body>
AppResult<void> spawn_detached(Body&& body, const char* name = nullptr) {
    std::thread thread = ORVALE_TRY(start_thread(name, std::forward<Body>(body)));
    thread.detach();
    return {};
}

}  // namespace orvale
