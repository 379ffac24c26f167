// The end of the process after a fatal failure or a stop signal.
//
// A failure in one part of the program often makes others fail as well: the frame-processing
// thread that ends closes its channels, and the threads on the other side then find them closed.
// Exactly one report per run names the first failure: the first thread to claim the end writes
// its report, finishes the open output files (the registered finishers) and ends the process;
// every later one waits for that end and reports nothing. A thread whose failure is only the
// result of another part having ended (a closed channel) first gives that part time to claim the
// end with its own report.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace orvale {

// How long a failure that follows from another part's end waits for that part's report before
// it reports itself (so that a part that ended without one cannot leave the process running).
inline constexpr std::chrono::seconds kPeerReportWait{5};

// How long a finisher may wait for the thread that owns the file before it gives up.
inline constexpr std::chrono::seconds kFinisherLockWait{2};

// Claims the end of the process for the calling thread. True for the first caller and again for
// the same thread; false when another thread has claimed it, which then ends the process.
bool claim_process_end();

// Whether any thread has claimed the end.
bool process_end_claimed();

// Never returns: the thread waits for the end of the process, which another thread brings.
[[noreturn]] void wait_for_process_end();

// For a failure that follows from another part having ended: waits up to kPeerReportWait for
// another thread to claim the end, and then waits for the end of the process (never returns).
// Returns when no claim came.
void await_peer_report();

// Ends the process with status 1 after a failure of the calling thread's own: claims the end
// (or waits for the thread that has it), writes the report, runs the finishers, flushes the logs
// and leaves.
[[noreturn]] void end_process_with_report(const std::function<void()>& write_report);

// The same for a failure that follows from another part having ended: waits up to
// kPeerReportWait for another thread's claim (then reports nothing), else reports as above.
[[noreturn]] void end_process_after_peer(const std::function<void()>& write_report);

// Runs every registered finisher once, in the order of registration. Called by the thread that
// has claimed the end.
void run_exit_finishers();

// Flushes every log sink, standard output and standard error.
void flush_logs();

// Flushes every log sink and leaves with `status` without running static destructors.
[[noreturn]] void flush_logs_and_exit(int status);

// Registers `finish`, which makes an open output file whole (a recording's frame count, a CSV
// file closed) when the process ends through this module. It runs on the thread that ends the
// process, concurrently with the file's owner, so it must lock what it touches (without waiting
// longer than kFinisherLockWait). The registration lasts as long as the returned handle.
[[nodiscard]] std::shared_ptr<void> add_exit_finisher(std::function<void()> finish);

// For a finisher: locks `m` once its owner lets it go, waiting no later than kFinisherLockWait
// after the finishers began (a thread stuck in a write to a disk that stalls leaves its file as it
// is). The lock is not owned when that time has passed. The owner must let go soon: it stops
// taking the lock again once the finisher has told it the process is ending.
std::unique_lock<std::mutex> lock_for_finisher(std::mutex& m);

}  // namespace orvale
