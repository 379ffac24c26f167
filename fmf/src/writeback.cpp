/*
 * Keeps a growing file's unwritten data bounded by handing it to the disk in page-aligned ranges
 * and waiting when too much is under way. progress queues the ranges oldest first, and they are
 * retired in that order. The time each one took sets the size of later ranges and the limit in
 * flight. Completion is polled with cachestat; once that fails, a blocking sync_file_range takes
 * its place.
 */
#include "writeback.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

// The page-cache counts of a file range (Linux 6.5), which the C library does not wrap yet.
#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif

namespace fmf::detail {

namespace {

// `bytes_per_second` times `time`, within [least, most].
std::uint64_t at_rate(double bytes_per_second, std::chrono::milliseconds time, std::uint64_t least,
                      std::uint64_t most) {
    const double bytes = bytes_per_second * std::chrono::duration<double>(time).count();
    // Compared as doubles before the cast, because converting a double too large for the integer
    // type is undefined.
    if (bytes >= static_cast<double>(most)) return most;
    return std::max(least, static_cast<std::uint64_t>(bytes));
}

// Both structs are passed straight to the system call, so field order and widths must stay as the
// kernel defines them.
struct CachestatRange {
    std::uint64_t off = 0;
    std::uint64_t len = 0;
};
struct Cachestat {
    std::uint64_t nr_cache = 0;
    std::uint64_t nr_dirty = 0;
    std::uint64_t nr_writeback = 0;
    std::uint64_t nr_evicted = 0;
    std::uint64_t nr_recently_evicted = 0;
};

constexpr auto kAge = std::chrono::milliseconds(20);
constexpr auto kPoll = std::chrono::microseconds(200);

const std::uint64_t kPage = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::uint64_t>(page) : std::uint64_t{4096};
}();

}  // namespace

void WritebackPace::written_back(std::uint64_t bytes, std::chrono::nanoseconds took) {
    // The floor of one microsecond prevents a division by zero.
    const double seconds = std::max(std::chrono::duration<double>(took).count(), 1e-6);
    const double rate = static_cast<double>(bytes) / seconds;
    // A fast sample can at most double the range, while a slow one cuts it at once, down to
    // kLeastRange.
    range_ = std::min(at_rate(rate, kRangeTime, kLeastRange, kMostRange), 2 * range_);
    // Never below range_, so one full range alone does not exceed the limit.
    in_flight_ =
        std::max(range_, std::min(at_rate(rate, kInFlightTime, kLeastRange, kMostInFlight), 2 * in_flight_));
}

// Rounds the start up to a page: with 4096-byte pages, 41 becomes 4096, and the partly covered
// page is left to the system.
FileWriteback::FileWriteback(int fd, std::uint64_t from, bool off)
    : fd_(fd), off_(off), end_((from + kPage - 1) / kPage * kPage) {}

void FileWriteback::progress(std::uint64_t length, const std::atomic<bool>& stop) {
    if (off_ || stop.load(std::memory_order_acquire)) return;
    take_written_back();
    // Rounds down, so the last page, still being filled, is not handed over: length 10000 gives
    // 8192.
    const std::uint64_t end = length / kPage * kPage;
    while (end > end_ && !stop.load(std::memory_order_acquire)) {
        const std::uint64_t size = std::min(end - end_, pace_.range_bytes());
        const auto now = Clock::now();
        // A full range goes at once; a shorter one waits until kAge has passed since the last
        // handover.
        if (size < pace_.range_bytes() && now - handed_ < kAge) return;
        if (!hand_over({end_, end_ + size, now})) return;
        // in_flight_ is the sum of the queued sizes, so the queue cannot be empty inside this
        // loop.
        while (in_flight_ > pace_.in_flight_bytes() && !stop.load(std::memory_order_acquire))
            wait_for_oldest(stop);
    }
}

FileWriteback::Pages FileWriteback::pages_of(const Range& r) const {
    CachestatRange range{r.begin, r.end - r.begin};
    Cachestat counts{};
    if (::syscall(SYS_cachestat, fd_, &range, &counts, 0) != 0) return Pages::Unknown;
    // Dirty wins over under write-back, since such pages still have to be handed over.
    if (counts.nr_dirty > 0) return Pages::Dirty;
    return counts.nr_writeback > 0 ? Pages::UnderWriteBack : Pages::WrittenBack;
}

bool FileWriteback::hand_over(Range r) {
    // This flag alone starts the writing without waiting for it to finish. The queue and end_
    // change only on success, so a failed range is tried again by a later progress call unless
    // off_ was set.
    if (::sync_file_range(fd_, static_cast<off_t>(r.begin), static_cast<off_t>(r.end - r.begin),
                          SYNC_FILE_RANGE_WRITE) != 0) {
        // Nothing to write back on this kind of file (or no way to): the system's own
        // write-back does it.
        if (errno == ESPIPE || errno == EINVAL || errno == ENOSYS) off_ = true;
        return false;
    }
    ranges_.push_back(r);
    in_flight_ += r.end - r.begin;
    end_ = r.end;
    handed_ = r.handed;
    return true;
}

// Retires finished ranges without waiting, stopping at the first unfinished one.
void FileWriteback::take_written_back() {
    while (polled_ && !ranges_.empty()) {
        const Pages pages = pages_of(ranges_.front());
        if (pages == Pages::Unknown) polled_ = false;
        if (pages != Pages::WrittenBack) return;
        done_with_oldest();
    }
}

void FileWriteback::wait_for_oldest(const std::atomic<bool>& stop) {
    // A reference into the queue, valid until done_with_oldest removes the entry.
    const Range& r = ranges_.front();
    const auto begin = static_cast<off_t>(r.begin);
    const auto length = static_cast<off_t>(r.end - r.begin);
    while (polled_) {
        const Pages pages = pages_of(r);
        if (pages == Pages::Unknown) polled_ = false;
        if (pages == Pages::WrittenBack || pages == Pages::Unknown) break;
        // Leaves the range queued and uncounted in the pace, as it has not finished.
        if (stop.load(std::memory_order_acquire)) return;
        // Pages the system passed over (another thread was writing them out) are handed again.
        if (pages == Pages::Dirty) (void)::sync_file_range(fd_, begin, length, SYNC_FILE_RANGE_WRITE);
        std::this_thread::sleep_for(kPoll);
    }
    // Also reached when the poll above has just failed; this call blocks and does not look at
    // stop.
    if (!polled_) {
        (void)::sync_file_range(
            fd_, begin, length,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    done_with_oldest();
}

void FileWriteback::done_with_oldest() {
    const Range r = ranges_.front();
    ranges_.pop_front();
    const std::uint64_t size = r.end - r.begin;
    in_flight_ -= size;
    const auto now = Clock::now();
    // Ranges overlap in time, so each is charged only from the previous completion. One handed at
    // 10 ms and done at 50 ms, after another finished at 30 ms, counts as 20 ms, not 40.
    pace_.written_back(size, now - std::max(r.handed, last_done_));
    last_done_ = now;
    (void)::posix_fadvise(fd_, static_cast<off_t>(r.begin), static_cast<off_t>(size), POSIX_FADV_DONTNEED);
}

}  // namespace fmf::detail
