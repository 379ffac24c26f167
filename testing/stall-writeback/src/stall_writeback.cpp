/*
 * Delays or skips write-back by standing in front of the sync_file_range system call. The setters
 * and the environment fill atomics that every call reads afresh, so threads need no lock. Waiting
 * calls get their delay from wait_for, sleep, then enter the kernel.
 */
#include "stall_writeback/stall_writeback.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace stall_writeback {

namespace {

using Millis = std::chrono::milliseconds::rep;

std::atomic<Millis> stall_ms{[] {
    // Fractions work: "0.25" gives 250 ms.
    const char* seconds = std::getenv("ORVALE_TEST_STALL_WRITEBACK");
    return seconds ? static_cast<Millis>(std::atof(seconds) * 1000) : 0;
}()};
std::atomic<std::uint64_t> rate{0};
std::atomic<Millis> longest_ms{0};

// How long a call that waits for `count` bytes sleeps now.
std::chrono::milliseconds wait_for(std::uint64_t count) {
    // A stall takes precedence over a rate. Otherwise 5,000,000 bytes at 2,000,000 per second give
    // 2500 ms.
    if (const Millis ms = stall_ms.load(); ms > 0) return std::chrono::milliseconds(ms);
    const std::uint64_t r = rate.load();
    return std::chrono::milliseconds(r > 0 ? static_cast<Millis>(count * 1000 / r) : 0);
}

}  // namespace

void set(std::chrono::milliseconds stall) { stall_ms.store(stall.count()); }

void set_rate(std::uint64_t bytes_per_second) { rate.store(bytes_per_second); }

std::chrono::milliseconds longest_wait() { return std::chrono::milliseconds(longest_ms.load()); }

}  // namespace stall_writeback

extern "C" int sync_file_range(int fd, __off64_t offset, __off64_t count, unsigned int flags) {
    using namespace stall_writeback;
    if (flags & (SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER)) {
        const auto sleep = wait_for(static_cast<std::uint64_t>(count));
        Millis longest = longest_ms.load();
        // A failed exchange reloads longest, so the maximum never drops. It is recorded before
        // sleeping, so unfinished sleeps count.
        while (sleep.count() > longest && !longest_ms.compare_exchange_weak(longest, sleep.count())) {
        }
        if (sleep.count() > 0) std::this_thread::sleep_for(sleep);
    } else if (stall_ms.load() > 0) {
        return 0;
    }
    // Calling sync_file_range by name here would recurse.
    return static_cast<int>(::syscall(SYS_sync_file_range, fd, offset, count, flags));
}
