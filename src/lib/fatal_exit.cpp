/*
 * Ends the process on behalf of the first thread that claims the end, so that one report is
 * written even when several threads fail together. The claiming thread writes its report, runs the
 * registered finishers, flushes the logs and leaves with status 1, while later claimants sleep
 * until the process is gone. Static destructors do not run on this path, so work that must happen
 * at the end has to be registered as a finisher.
 */
#include "orvale_app/fatal_exit.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "orvale_app/app_log.h"

namespace orvale {

namespace {

// The mutex guards every other field. The map is ordered by id, so finishers run in the order they
// were added.
struct EndState {
    std::mutex mutex;
    std::condition_variable claimed;
    std::optional<std::thread::id> owner;
    std::map<std::uint64_t, std::function<void()>> finishers;
    std::uint64_t next_id = 0;
    bool finishers_ran = false;
    std::chrono::steady_clock::time_point finishers_began{};
};

// Never destroyed: threads still running while the process ends may use it.
EndState& end_state() {
    static auto* state = new EndState;
    return *state;
}

// The caller must already hold the claim. The report goes first, so a finisher that stalls cannot
// keep it back.
[[noreturn]] void finish_and_exit(const std::function<void()>& write_report) {
    if (write_report) write_report();
    run_exit_finishers();
    flush_logs_and_exit(1);
}

}  // namespace

void flush_logs() {
    // Every logger writes through one shared sink, so flushing one logger flushes them all.
    app_log()->flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

void flush_logs_and_exit(int status) {
    flush_logs();
    // _Exit does not flush stdio buffers, hence the flush before it.
    std::_Exit(status);
}

bool claim_process_end() {
    EndState& s = end_state();
    std::lock_guard lock(s.mutex);
    const auto self = std::this_thread::get_id();
    // A repeated claim by the owner succeeds; otherwise a failure inside its own finishers would
    // make it wait for itself forever.
    if (s.owner) return *s.owner == self;
    s.owner = self;
    s.claimed.notify_all();
    return true;
}

bool process_end_claimed() {
    EndState& s = end_state();
    std::lock_guard lock(s.mutex);
    return s.owner.has_value();
}

void wait_for_process_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void end_process_with_report(const std::function<void()>& write_report) {
    if (!claim_process_end()) wait_for_process_end();
    finish_and_exit(write_report);
}

void await_peer_report() {
    EndState& s = end_state();
    std::unique_lock lock(s.mutex);
    const auto self = std::this_thread::get_id();
    s.claimed.wait_for(lock, kPeerReportWait, [&] { return s.owner.has_value(); });
    if (s.owner && *s.owner != self) {
        // Sleeping with the mutex held would block the owner when it goes on to run the finishers.
        lock.unlock();
        wait_for_process_end();
    }
}

void end_process_after_peer(const std::function<void()>& write_report) {
    await_peer_report();
    end_process_with_report(write_report);
}

void run_exit_finishers() {
    EndState& s = end_state();
    std::vector<std::function<void()>> to_run;
    {
        std::lock_guard lock(s.mutex);
        if (s.finishers_ran) return;
        s.finishers_ran = true;
        s.finishers_began = std::chrono::steady_clock::now();
        // Copied out and called without the mutex, because a finisher may call lock_for_finisher,
        // which takes it.
        for (auto& [id, f] : s.finishers) to_run.push_back(f);
    }
    for (auto& f : to_run) f();
}

std::unique_lock<std::mutex> lock_for_finisher(std::mutex& m) {
    EndState& s = end_state();
    std::chrono::steady_clock::time_point began;
    {
        std::lock_guard lock(s.mutex);
        began = s.finishers_ran ? s.finishers_began : std::chrono::steady_clock::now();
    }
    // The wait counts from when the finishers began, so all of them share one allowance. The
    // returned lock may not be held; the caller must check owns_lock().
    const auto give_up = began + kFinisherLockWait;
    // Polled with try_lock rather than a timed lock: the thread sanitizer does not see the
    // clock-based lock that a timed mutex uses, and would report the files' use as a race.
    std::unique_lock lock(m, std::try_to_lock);
    while (!lock.owns_lock() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.try_lock();
    }
    return lock;
}

std::shared_ptr<void> add_exit_finisher(std::function<void()> finish) {
    EndState& s = end_state();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(s.mutex);
        id = s.next_id++;
        s.finishers.emplace(id, std::move(finish));
    }
    // The deleter runs when the last copy is released, although the pointer is null; that
    // unregisters the finisher.
    return std::shared_ptr<void>(nullptr, [id](void*) {
        EndState& st = end_state();
        std::lock_guard lock(st.mutex);
        st.finishers.erase(id);
    });
}

}  // namespace orvale
