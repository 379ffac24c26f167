// How much of a file the writer hands to the disk at a time, and how much it lets be under
// write-back at once, from what the disk has shown it writes back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>

namespace fmf::detail {

// A range is about kRangeTime of the disk's measured write-back rate and what is in flight about
// kInFlightTime of it, each within its bounds and what is in flight never below one range. Before
// the first measurement both are at their least; each measurement can at most double them, and a
// slower disk shrinks them at once. Not thread-safe: the writing thread owns it.
class WritebackPace {
public:
    static constexpr std::uint64_t kLeastRange = std::uint64_t{128} << 10;
    static constexpr std::uint64_t kMostRange = std::uint64_t{4} << 20;
    static constexpr std::uint64_t kMostInFlight = std::uint64_t{16} << 20;
    static constexpr std::chrono::milliseconds kRangeTime{100};
    static constexpr std::chrono::milliseconds kInFlightTime{250};

    std::uint64_t range_bytes() const { return range_; }
    std::uint64_t in_flight_bytes() const { return in_flight_; }

    // The disk wrote back `bytes` in `took`.
    void written_back(std::uint64_t bytes, std::chrono::nanoseconds took);

private:
    std::uint64_t range_ = kLeastRange;
    std::uint64_t in_flight_ = kLeastRange;
};

// The write-back of one file as it grows, on its writing thread: whole pages are handed to the
// disk in ranges the pace sizes, and the thread waits for the oldest while more is under way
// than the pace allows. Where the system reports write-back (cachestat) that wait is a poll that
// a stop or the end of the process cuts; elsewhere the system's own wait, kept short by the pace.
class FileWriteback {
public:
    // `fd` stays the caller's; `off` leaves everything to the system (a file kept in memory).
    FileWriteback(int fd, std::uint64_t from, bool off);

    // Writes back what lies before `length` (the file's length now), as above. Returns at once
    // while `stop` is set.
    void progress(std::uint64_t length, const std::atomic<bool>& stop);

    const WritebackPace& pace() const { return pace_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Range {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        Clock::time_point handed{};
    };
    enum class Pages { WrittenBack, Dirty, UnderWriteBack, Unknown };

    Pages pages_of(const Range& r) const;
    bool hand_over(Range r);
    void take_written_back();
    void wait_for_oldest(const std::atomic<bool>& stop);
    void done_with_oldest();

    int fd_;
    bool off_;
    bool polled_ = true;        // cachestat answers for this file
    std::deque<Range> ranges_;  // handed to the disk and not yet written back, oldest first
    std::uint64_t end_;         // the end of the last range handed over
    std::uint64_t in_flight_ = 0;
    Clock::time_point handed_{};
    Clock::time_point last_done_{};
    WritebackPace pace_;
};

}  // namespace fmf::detail
