// Sole ownership of one file descriptor: closed exactly once, when the owner lets go of it.
#pragma once

#include <utility>

namespace orvale {

// A move-only owner of a descriptor; -1 means none. Moving hands the descriptor over and leaves
// the source empty. The destructor and reset() do not report errors of the closing call; a writer
// that must know whether its data reached the file checks its writes, and close() where a file
// system may report a failed write only then.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool is_valid() const noexcept { return fd_ >= 0; }
    // Gives up ownership without closing: the caller now closes the returned descriptor.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor, if any, and owns `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes the held descriptor now and leaves the owner empty. False, with errno set, when the
    // closing call failed (the descriptor is released either way); true when none was held.
    bool close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace orvale
