#include "orvale/thread_end.h"

#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <child_process/child_process.h>

namespace {

using child_process::ChildEnd;
using child_process::run_child;

// Without the program's handler, or when the handler itself throws (memory short), what escapes
// a wrapped thread body ends the process with a plain report and status 1, not std::terminate.
TEST(ThreadEnd, WhatEscapesAWrappedBodyEndsTheProcessWithAPlainReport) {
    struct Case {
        const char* what;
        orvale::EscapedExceptionHandler handler;
        void (*raise)();
        const char* report;
    };
    const Case cases[] = {
        {"no handler, a failed allocation", nullptr, [] { throw std::bad_alloc(); },
         "error: image forwarder ended with an exception: std::bad_alloc\n"},
        {"no handler, not a std::exception", nullptr, [] { throw 7; },
         "error: image forwarder ended with an exception\n"},
        {"a handler that throws", [](std::string_view) { throw std::bad_alloc(); },
         [] { throw std::runtime_error("disk on fire"); },
         "error: image forwarder ended with an exception: disk on fire\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildEnd end = run_child([&](int out) {
            ::dup2(out, STDERR_FILENO);
            orvale::set_escaped_exception_handler(c.handler);
            std::thread(orvale::ending_on_exception("image forwarder", c.raise)).join();
        });
        EXPECT_EQ(end.status, 1);
        EXPECT_EQ(end.output, c.report);
    }
}

}  // namespace
