// Counting dropped frames and reporting them at most once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace orvale {

// Counts frames dropped at one place in the frame path. count() is cheap and may be called from
// one thread at a time per counter; total() from any thread.
class DropCounter {
public:
    // `what` names the dropped frames in the record, e.g. "preview frames (live view behind)".
    DropCounter(std::shared_ptr<spdlog::logger> logger, std::string what);

    // One more drop; logs a warn record "dropped N <what> since the last report, T in all" when
    // the last one is at least a second old.
    void count();
    std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::string what_;
    std::atomic<std::uint64_t> total_{0};
    std::uint64_t since_report_ = 0;
    std::chrono::steady_clock::time_point last_report_{};
    bool reported_ = false;
};

}  // namespace orvale
