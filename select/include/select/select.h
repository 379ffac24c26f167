// Waiting until one file descriptor becomes readable, with select(2).
//
// The descriptor set is the operating system's fixed set of 1024 descriptors; a descriptor
// outside 0..1023 is answered with Errno(EBADF) instead of being written outside the set.
// Neither call retries or logs; both may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "orvale/result.h"
#include "orvale/waker.h"

namespace orvale::select {

// Unlike the other components' errors, this one carries no cause and no call stack.
struct Error {
    enum class Kind : std::uint8_t { Errno = 0, Timeout = 1 };
    Kind kind = Kind::Timeout;
    std::int32_t errnum = 0;  // for Errno: the error number of the failed select(2) call

    static Error from_errno(std::int32_t e) { return Error{Kind::Errno, e}; }
    static Error timeout() { return Error{Kind::Timeout, 0}; }
    bool is_timeout() const { return kind == Kind::Timeout; }
    // "Errno(4)" or "Timeout".
    std::string to_debug_text() const;
    friend bool operator==(const Error&, const Error&) = default;
};

// Succeeds when `fd` is readable within `timeout_ms` milliseconds (0: check without waiting);
// else Timeout, or Errno with select(2)'s error number (EINTR included, not repeated).
Result<void, Error> wait_readable_timeout(int fd, std::uint32_t timeout_ms);

// Blocks until `fd` is readable, then wakes `task`; on failure returns Errno without waking.
// Blocks the calling thread: never call it on the event loop.
Result<void, Error> wait_readable_notify(int fd, const Waker& task);

// What ended a wait that can be interrupted.
enum class WaitEnd : std::uint8_t { Ready = 0, Stopped = 1 };

// Blocks until `fd` or `stop_fd` is readable (with poll(2), so neither number is limited to
// 0..1023; a negative or closed one gives Errno(EBADF)). `fd` readable: wakes `task` and returns Ready;
// otherwise `stop_fd` readable: returns Stopped without waking. On failure returns Errno
// without waking. `stop_fd` is the caller's own descriptor (an eventfd or a pipe) through which
// another thread ends the wait; closing `fd` is no reliable way to end it. Blocks the calling
// thread: never call it on the event loop.
Result<WaitEnd, Error> wait_readable_notify_or_stop(int fd, int stop_fd, const Waker& task);

}  // namespace orvale::select
