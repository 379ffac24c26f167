#include "select/select.h"

#include <poll.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace orvale::select {

std::string Error::to_debug_text() const {
    if (kind == Kind::Timeout) return "Timeout";
    return "Errno(" + std::to_string(errnum) + ")";
}

namespace {

// One select(2) call on a read set holding only `fd`; the number of ready descriptors, or the
// error. The fixed set cannot hold a descriptor outside 0..FD_SETSIZE-1, so such a descriptor
// is refused as a bad one before the set is touched.
Result<int, Error> select_one(int fd, timeval* timeout) {
    if (fd < 0 || fd >= FD_SETSIZE) return fail(Error::from_errno(EBADF));
    fd_set readfds;
    FD_ZERO(&readfds);
    FD_SET(fd, &readfds);
    int n = ::select(fd + 1, &readfds, nullptr, nullptr, timeout);
    if (n < 0) return fail(Error::from_errno(errno));
    return n;
}

}  // namespace

Result<void, Error> wait_readable_timeout(int fd, std::uint32_t timeout_ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
    auto n = select_one(fd, &tv);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(Error::timeout());
    return {};
}

Result<void, Error> wait_readable_notify(int fd, const Waker& task) {
    auto n = select_one(fd, nullptr);
    if (!n) return fail(n.error());
    if (*n == 0) {
        // select(2) without a time-out returns only with a ready descriptor or an error.
        std::fputs("internal error: entered unreachable code\n", stderr);
        std::abort();
    }
    task.wake();
    return {};
}

Result<WaitEnd, Error> wait_readable_notify_or_stop(int fd, int stop_fd, const Waker& task) {
    // poll(2) rather than select(2): the stop descriptor is made while the program may hold
    // many connections, so its number can lie beyond a select set.
    if (fd < 0 || stop_fd < 0) return fail(Error::from_errno(EBADF));
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) return fail(Error::from_errno(errno));
    // A closed descriptor number is reported per entry, not as a failed call.
    for (const auto& p : fds)
        if (p.revents & POLLNVAL) return fail(Error::from_errno(EBADF));
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        task.wake();
        return WaitEnd::Ready;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) return WaitEnd::Stopped;
    std::fputs("internal error: entered unreachable code\n", stderr);
    std::abort();
}

}  // namespace orvale::select
