// A disk whose write-back stalls or is slow (a slow USB stick, a network share), for tests and
// benchmarks. Linked into an executable, this library's sync_file_range replaces the C library's
// for the whole program. While a stall is set, the disk takes nothing: a call that starts
// write-back does nothing (the pages stay dirty), and a call that waits for write-back
// (SYNC_FILE_RANGE_WAIT_BEFORE or SYNC_FILE_RANGE_WAIT_AFTER) first sleeps that long. While a
// rate is set instead, a call that waits first sleeps for its range's bytes at that rate. Every
// other call goes to the system unchanged. The stall at start is
// ORVALE_TEST_STALL_WRITEBACK=<seconds> in the environment, none without it.
#pragma once

#include <chrono>
#include <cstdint>

namespace stall_writeback {

// Sets the stall from now on; zero ends it (calls already sleeping sleep on).
void set(std::chrono::milliseconds stall);

// Sets the rate of a slow disk from now on, in bytes per second; zero ends it.
void set_rate(std::uint64_t bytes_per_second);

// The longest sleep of one call that waited for write-back so far: in the system, a wait that
// neither a signal nor the end of the process can cut.
std::chrono::milliseconds longest_wait();

}  // namespace stall_writeback
