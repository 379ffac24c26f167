/*
 * Tests the blocking waits on real pipes: a byte written to a pipe makes its read end readable,
 * and an empty pipe keeps a wait pending. The notifying waits run on a thread of their own, while
 * a coroutine on an io_context waits for the wake-up and records it in a flag. The results are
 * read after the waiting thread has been joined.
 */
#include "select/select.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orvale/asio.h"
#include "orvale/unique_fd.h"

namespace orvale::select {
namespace {

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::pipe(fds), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    void fill() { ASSERT_EQ(::write(write.get(), "x", 1), 1); }
    int read_end() const { return read.get(); }
};

// A descriptor number that was open a moment ago and is closed now.
int closed_descriptor() {
    // The number is read before the pipe is destroyed at the end of the function. It stays unused
    // only until something opens a descriptor, since the system hands out the lowest free number.
    Pipe gone;
    return gone.read_end();
}

// Spawns a task on `io` that sets `woken` once the signal wakes it.
void spawn_woken_flag(asio::io_context& io, WakeSignal& signal, bool& woken) {
    asio::co_spawn(
        io,
        [&signal, &woken]() -> asio::awaitable<void> {
            co_await signal.wait();
            woken = true;
        },
        asio::detached);
}

TEST(Select, PrintedForms) {
    EXPECT_EQ(Error::from_errno(4).to_debug_text(), "Errno(4)");
    EXPECT_EQ(Error::timeout().to_debug_text(), "Timeout");
}

TEST(Select, ZeroTimeOutChecksWithoutWaiting) {
    Pipe p;
    EXPECT_EQ(wait_readable_timeout(p.read_end(), 0).error(), Error::timeout());
    // The wait does not consume the byte, it only reports that one is there.
    p.fill();
    EXPECT_TRUE(wait_readable_timeout(p.read_end(), 0));
}

TEST(Select, TimeOutElapsesOnAnEmptyDescriptor) {
    Pipe p;
    auto t0 = std::chrono::steady_clock::now();
    auto r = wait_readable_timeout(p.read_end(), 30);
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_timeout());
    // The limit lies a little below the requested 30 ms to allow for timer granularity.
    EXPECT_GE(waited, std::chrono::milliseconds(25));
}

TEST(Select, BadDescriptorsReportEbadf) {
    const int closed = closed_descriptor();
    // Numbers the fixed set cannot hold are refused before the set is written.
    for (int fd : {closed, -1, 1024, 5000}) {
        auto r = wait_readable_timeout(fd, 0);
        ASSERT_FALSE(r) << fd;
        EXPECT_EQ(r.error(), Error::from_errno(EBADF)) << fd;
        // An empty Waker is enough, because each of these calls fails before it reaches the wake.
        auto n = wait_readable_notify(fd, Waker());
        ASSERT_FALSE(n) << fd;
        EXPECT_EQ(n.error(), Error::from_errno(EBADF)) << fd;
    }
}

// Does nothing, but must be installed: the default action of SIGUSR1 would end the process.
void on_signal(int) {}

TEST(Select, InterruptedWaitIsReportedNotRepeated) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: select(2) returns EINTR
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    Pipe p;
    std::atomic<bool> started{false};
    Result<void, Error> r;
    std::thread t([&] {
        started = true;
        // Ten seconds is far longer than the 20 ms between signals, so a Timeout here would mean
        // that the interruption was not reported.
        r = wait_readable_timeout(p.read_end(), 10000);
    });
    while (!started) std::this_thread::yield();
    // Signal until the thread has left its wait (the first signal may arrive before select).
    auto handle = t.native_handle();
    std::atomic<bool> done{false};
    std::thread kicker([&] {
        while (!done) {
            ::pthread_kill(handle, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    t.join();
    done = true;
    kicker.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::from_errno(EINTR));
}

TEST(Select, NotifyWakesTheTaskOnceReadable) {
    Pipe p;
    asio::io_context io;
    WakeSignal signal;
    bool woken = false;
    // Starts as a failure, so the final check passes only if the waiter has stored a success.
    Result<void, Error> r = fail(Error::timeout());
    std::thread waiter([&] { r = wait_readable_notify(p.read_end(), signal.waker()); });
    spawn_woken_flag(io, signal, woken);
    std::thread filler([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.fill();
    });
    io.run();
    waiter.join();
    filler.join();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(r);
}

// The stoppable wait ends on either descriptor; only a ready capture descriptor wakes the task.
TEST(Select, StoppableWaitEndsOnEitherDescriptor) {
    struct Case {
        const char* name;
        bool fill_watched, fill_stop;
        WaitEnd expected;
        bool woken;
    };
    const Case cases[] = {
        {"watched readable", true, false, WaitEnd::Ready, true},
        {"stop readable", false, true, WaitEnd::Stopped, false},
        {"both readable", true, true, WaitEnd::Ready, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe watched, stop;
        asio::io_context io;
        WakeSignal signal;
        bool woken = false;
        spawn_woken_flag(io, signal, woken);
        // Lets the coroutine start and reach its wait before the other thread can send a wake-up.
        io.poll();
        Result<WaitEnd, Error> r = fail(Error::timeout());
        std::thread waiter(
            [&] { r = wait_readable_notify_or_stop(watched.read_end(), stop.read_end(), signal.waker()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The watched pipe is filled first. A waiter that returns between the two writes then
        // still sees it readable and answers Ready, whereas the reverse order could give Stopped.
        if (c.fill_watched) watched.fill();
        if (c.fill_stop) stop.fill();
        waiter.join();
        // Returns early once the coroutine has finished, so 2000 ms is only an upper limit.
        // Without a wake-up the coroutine stays suspended, and 20 ms bounds the wait for a wrong
        // one.
        io.run_for(std::chrono::milliseconds(c.woken ? 2000 : 20));
        ASSERT_TRUE(r) << r.error().to_debug_text();
        EXPECT_EQ(*r, c.expected);
        EXPECT_EQ(woken, c.woken);
    }
    // Opened before the closed number is obtained, as a pipe made afterwards could reuse that
    // number. It stays empty, so the calls below return only because the other descriptor is bad.
    Pipe p;
    const int closed = closed_descriptor();
    for (int bad : {-1, closed}) {
        EXPECT_EQ(wait_readable_notify_or_stop(p.read_end(), bad, Waker()).error(), Error::from_errno(EBADF));
        EXPECT_EQ(wait_readable_notify_or_stop(bad, p.read_end(), Waker()).error(), Error::from_errno(EBADF));
    }
}

}  // namespace
}  // namespace orvale::select
