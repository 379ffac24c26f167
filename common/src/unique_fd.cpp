#include "orvale/unique_fd.h"

#include <unistd.h>

namespace orvale {

void UniqueFd::reset(int fd) noexcept {
    int old = std::exchange(fd_, fd);
    // Not retried on EINTR: on Linux the descriptor is released whatever close returns, and a
    // second close could hit a number another thread has just been given.
    if (old >= 0 && old != fd) ::close(old);
}

bool UniqueFd::close() noexcept {
    const int old = release();
    return old < 0 || ::close(old) == 0;
}

}  // namespace orvale
