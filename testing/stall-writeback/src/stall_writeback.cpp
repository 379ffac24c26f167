#include "stall_writeback/stall_writeback.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace stall_writeback {

namespace {

std::atomic<std::chrono::milliseconds::rep> stall_ms{[] {
    const char* seconds = std::getenv("ORVALE_TEST_STALL_WRITEBACK");
    return seconds ? static_cast<std::chrono::milliseconds::rep>(std::atof(seconds) * 1000) : 0;
}()};

}  // namespace

void set(std::chrono::milliseconds stall) { stall_ms.store(stall.count()); }

}  // namespace stall_writeback

extern "C" int sync_file_range(int fd, __off64_t offset, __off64_t count, unsigned int flags) {
    if (flags & (SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER)) {
        if (const auto ms = stall_writeback::stall_ms.load(); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return static_cast<int>(::syscall(SYS_sync_file_range, fd, offset, count, flags));
}
