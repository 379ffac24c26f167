// How often a repeated event reaches the log. A camera, a page or a peer can make the same thing
// happen thousands of times a second; a record for each would bury everything else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvale {

// The pace of the records of one repeated event: the first few occurrences of each interval are
// written with their own text; the rest are only counted, and their number is handed out once,
// with the first occurrence after the interval has ended (which starts the next interval), so
// that the caller can write one summary for them. Not locked: its owner serialises the calls.
class LogPace {
public:
    using Clock = std::chrono::steady_clock;

    // An interval that never ends: only the first few occurrences are ever written.
    static constexpr Clock::duration kNever = Clock::duration::max();

    // What to write for one occurrence.
    struct Verdict {
        bool write;               // this occurrence gets its own record
        std::uint64_t unwritten;  // occurrences of the interval just ended that got none
    };

    LogPace(std::size_t written_per_interval, Clock::duration interval)
        : written_per_interval_(written_per_interval), interval_(interval) {}

    // One more occurrence at `now`.
    Verdict occur(Clock::time_point now = Clock::now());

    // When the interval running at `now` has ended: the number of its occurrences that got no
    // record, and nothing is counted any more (the next occurrence starts an interval). None
    // while it runs, or when no occurrence was counted.
    std::optional<std::uint64_t> end_if_over(Clock::time_point now);

private:
    std::uint64_t unwritten() const;

    std::size_t written_per_interval_;
    Clock::duration interval_;
    Clock::time_point started_{};
    std::uint64_t occurrences_ = 0;  // in the running interval; 0 when none runs
};

}  // namespace orvale
