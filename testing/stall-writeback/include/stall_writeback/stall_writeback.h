// A disk whose write-back stalls (a slow USB stick, a network share), for tests and benchmarks.
// Linked into an executable, this library's sync_file_range replaces the C library's for the
// whole program. While a stall is set, each call that asks to wait for write-back
// (SYNC_FILE_RANGE_WAIT_BEFORE or SYNC_FILE_RANGE_WAIT_AFTER) first sleeps that long; every
// other call, and every call while no stall is set, goes to the system unchanged. The stall at
// start is ORVALE_TEST_STALL_WRITEBACK=<seconds> in the environment, none without it.
#pragma once

#include <chrono>

namespace stall_writeback {

// Sets the stall from now on; zero ends it (calls already sleeping sleep on).
void set(std::chrono::milliseconds stall);

}  // namespace stall_writeback
