#include "orvale/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace {

using orvale::UniqueFd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A fresh descriptor; the tests check whether it is still open, so each one makes its own.
int open_null() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, ClosesWhatItOwnsExactlyWhenItLetsGo) {
    int a = open_null();
    {
        UniqueFd owner(a);
        EXPECT_TRUE(owner.is_valid());
        EXPECT_EQ(owner.get(), a);
    }
    EXPECT_FALSE(is_open(a));

    int b = open_null(), c = open_null();
    UniqueFd owner(b);
    owner.reset(c);
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(c));
    owner.reset();
    EXPECT_FALSE(is_open(c));
    EXPECT_FALSE(owner.is_valid());
    EXPECT_EQ(owner.get(), -1);
}

TEST(UniqueFd, MovingHandsOverWithoutClosing) {
    int a = open_null();
    UniqueFd first(a);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.is_valid());
    EXPECT_EQ(second.get(), a);
    EXPECT_TRUE(is_open(a));

    // Assignment closes what the target held before and takes the source's descriptor.
    int b = open_null();
    UniqueFd third(b);
    third = std::move(second);
    EXPECT_FALSE(is_open(b));
    EXPECT_EQ(third.get(), a);
    EXPECT_TRUE(is_open(a));

    // Resetting to the descriptor already held keeps it open.
    third.reset(a);
    EXPECT_TRUE(is_open(a));
}

TEST(UniqueFd, ReleaseGivesUpOwnership) {
    int a = open_null();
    int released = -1;
    {
        UniqueFd owner(a);
        released = owner.release();
        EXPECT_FALSE(owner.is_valid());
    }
    EXPECT_EQ(released, a);
    EXPECT_TRUE(is_open(a));
    ::close(a);
}

TEST(UniqueFd, CloseReportsTheClosingCall) {
    int a = open_null();
    UniqueFd owner(a);
    EXPECT_TRUE(owner.close());
    EXPECT_FALSE(owner.is_valid());
    EXPECT_FALSE(is_open(a));
    // Nothing held: nothing to fail.
    EXPECT_TRUE(owner.close());

    // A number that is no longer open makes the closing call fail; the owner still lets go.
    int gone = open_null();
    ::close(gone);
    UniqueFd stale(gone);
    errno = 0;
    EXPECT_FALSE(stale.close());
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(stale.is_valid());
}

}  // namespace
