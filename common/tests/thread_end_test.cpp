#include "orvale/thread_end.h"

#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

struct ChildEnd {
    std::string err;
    int status = -1;
};

// Runs `body` in a child process whose standard error is collected.
template <class Body>
ChildEnd run_child(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        body();
        ::_exit(99);  // the body did not end the process
    }
    ::close(fds[1]);
    ChildEnd end;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        end.err.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return end;
}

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
        const ChildEnd end = run_child([&] {
            orvale::set_escaped_exception_handler(c.handler);
            std::thread(orvale::ending_on_exception("image forwarder", c.raise)).join();
        });
        EXPECT_EQ(end.status, 1);
        EXPECT_EQ(end.err, c.report);
    }
}

}  // namespace
