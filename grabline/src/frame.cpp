#include "grabline/frame.h"
#include "grabline/image_buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

namespace grabline {

// The kept image storage, in the order it was released.
namespace {

// Empty storage with room for `bytes` bytes, every page of it written once so that the system
// has backed it with memory; none when the system has no memory for it. The system is first
// asked to back the pages in one call, far cheaper than a fault per page; the writes then find
// them all there. A system that cannot back them (ENOMEM) refuses the storage here rather than
// at the writes, where a cgroup's limit would end the process.
std::optional<std::vector<std::uint8_t>> warm_storage(std::size_t bytes) {
    std::vector<std::uint8_t> b;
    try {
        b.reserve(bytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(b.data()) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(b.data()) + bytes) / page * page;
    if (end > begin && ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0 &&
        (errno == ENOMEM || errno == EFAULT || errno == EHWPOISON))
        return std::nullopt;
#endif
    b.resize(bytes, 0);
    b.clear();
    return b;
}

}  // namespace

struct ImageBufferPool::State {
    mutable std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> kept;
    std::size_t kept_bytes = 0;
    // The capacities of the storage lent out, and their sum.
    std::map<std::size_t, std::size_t> lent;
    std::size_t lent_bytes = 0;
    std::size_t limit = kImageBufferKeepBytes;
    // Whether a reserve has set the limit, which then bounds try_take.
    bool reserved = false;

    // Makes a warm buffer of `bytes` bytes, outside the mutex, and keeps it; false when the
    // system has no memory for it.
    bool keep_warm(std::size_t bytes) {
        std::optional<std::vector<std::uint8_t>> b = warm_storage(bytes);
        if (!b) return false;
        std::lock_guard lock(mutex);
        kept_bytes += b->capacity();
        kept.push_back(std::move(*b));
        return true;
    }

    // Buffers of at least `bytes` bytes, kept and lent; the mutex is held.
    std::size_t count_large_enough(std::size_t bytes) const {
        std::size_t n = 0;
        for (const auto& b : kept) n += b.capacity() >= bytes ? 1 : 0;
        for (auto it = lent.lower_bound(bytes); it != lent.end(); ++it) n += it->second;
        return n;
    }

    // Kept buffers smaller than `bytes`; the mutex is held.
    std::size_t bytes_smaller_than(std::size_t bytes) const {
        std::size_t n = 0;
        for (const auto& b : kept) n += b.capacity() < bytes ? b.capacity() : 0;
        return n;
    }

    // Counts `capacity` bytes as lent; the mutex is held.
    void lend(std::size_t capacity) {
        ++lent[capacity];
        lent_bytes += capacity;
    }

    // Storage of at least `bytes` bytes lent from the pool: the most recently kept buffer that is
    // large enough (the likeliest still in cache), else new storage when `bounded` lets the
    // pool's storage grow by that much; none otherwise.
    std::optional<ImageData> lend_storage(std::size_t bytes, bool bounded, ImageBufferPool* pool) {
        {
            std::lock_guard lock(mutex);
            for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
                if (it->capacity() < bytes) continue;
                std::vector<std::uint8_t> found = std::move(*it);
                kept.erase(std::next(it).base());
                kept_bytes -= found.capacity();
                lend(found.capacity());
                const std::size_t capacity = found.capacity();
                return ImageData(std::move(found), pool, capacity);
            }
            if (bounded && reserved && kept_bytes + lent_bytes + bytes > limit) return std::nullopt;
            // Counted before it is made, outside the mutex, so that takes meanwhile see it.
            lend(bytes);
        }
        std::vector<std::uint8_t> fresh;
        try {
            fresh.reserve(bytes);
        } catch (...) {
            give_back(bytes);
            throw;
        }
        return ImageData(std::move(fresh), pool, bytes);
    }

    // Counts `lent` bytes as back; the mutex is held by the caller of the locked form.
    void give_back(std::size_t lent_capacity) {
        std::lock_guard lock(mutex);
        give_back_locked(lent_capacity);
    }
    void give_back_locked(std::size_t lent_capacity) {
        auto it = lent.find(lent_capacity);
        if (it == lent.end()) return;
        if (--it->second == 0) lent.erase(it);
        lent_bytes -= lent_capacity;
    }
};

ImageBufferPool::ImageBufferPool() : state_(std::make_unique<State>()) {}
ImageBufferPool::~ImageBufferPool() = default;

ImageBufferPool& ImageBufferPool::process_default() {
    static auto* pool = new ImageBufferPool;
    return *pool;
}

ImageData ImageBufferPool::take(std::size_t bytes) {
    if (bytes < kImageBufferMinBytes) {
        std::vector<std::uint8_t> fresh;
        fresh.reserve(bytes);
        return ImageData(std::move(fresh), this, 0);
    }
    return std::move(*state_->lend_storage(bytes, false, this));
}

std::optional<ImageData> ImageBufferPool::try_take(std::size_t bytes) {
    if (bytes < kImageBufferMinBytes) return take(bytes);
    return state_->lend_storage(bytes, true, this);
}

void ImageBufferPool::keep(std::vector<std::uint8_t> buffer, std::size_t lent) {
    const std::size_t capacity = buffer.capacity();
    std::lock_guard lock(state_->mutex);
    if (lent > 0) state_->give_back_locked(lent);
    // Storage not kept is freed with `buffer`, after the lock is released.
    if (capacity < kImageBufferMinBytes) return;
    if (state_->kept_bytes + state_->lent_bytes + capacity > state_->limit) return;
    buffer.clear();
    state_->kept_bytes += capacity;
    state_->kept.push_back(std::move(buffer));
}

std::size_t ImageBufferPool::reserve(std::size_t bytes, std::size_t count) {
    if (bytes < kImageBufferMinBytes || count == 0) return 0;
    // What an earlier reserve set, which a refusal now does not lower.
    std::size_t limit_before = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->reserved) limit_before = state_->limit;
        // The limit leaves room beside the reserved buffers for the smaller ones already kept.
        state_->limit = std::max(limit_before, state_->bytes_smaller_than(bytes) + bytes * count);
        state_->reserved = true;
    }
    // Each buffer is made and written outside the lock and kept at once: frames may come
    // meanwhile, and take the warm buffers as they appear. Buffers that frames hold count as
    // well, so that the pool's storage stays within the limit.
    bool refused = false;
    for (std::size_t made = 0; made < count && !refused; ++made) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->count_large_enough(bytes) >= count) break;
        }
        refused = !state_->keep_warm(bytes);
    }
    std::lock_guard lock(state_->mutex);
    // Storage the system refused is neither kept nor lent later: the limit holds what was made.
    if (refused) state_->limit = std::max(limit_before, state_->kept_bytes + state_->lent_bytes);
    return std::min(count, state_->count_large_enough(bytes));
}

std::size_t ImageBufferPool::kept_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->kept_bytes;
}

std::size_t ImageBufferPool::lent_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->lent_bytes;
}

void ImageData::hand_to_pool() {
    (pool_ ? *pool_ : ImageBufferPool::process_default()).keep(std::move(bytes_), std::exchange(lent_, 0));
}

namespace {
DateTime from_timespec(const timespec& ts, bool local) {
    DateTime d;
    d.unix_seconds = ts.tv_sec;
    d.nanoseconds = static_cast<std::uint32_t>(ts.tv_nsec);
    if (local) {
        std::tm tm{};
        time_t t = ts.tv_sec;
        localtime_r(&t, &tm);
        d.utc_offset_seconds = static_cast<std::int32_t>(tm.tm_gmtoff);
    }
    return d;
}
}  // namespace

DateTime DateTime::now_local() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return from_timespec(ts, true);
}

DateTime DateTime::now_utc() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return from_timespec(ts, false);
}

std::optional<std::int64_t> nanos_between(const DateTime& from, const DateTime& to) {
    std::int64_t secs = 0, nanos = 0;
    if (__builtin_sub_overflow(to.unix_seconds, from.unix_seconds, &secs)) return std::nullopt;
    if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &nanos)) return std::nullopt;
    const std::int64_t frac =
        static_cast<std::int64_t>(to.nanoseconds) - static_cast<std::int64_t>(from.nanoseconds);
    if (__builtin_add_overflow(nanos, frac, &nanos)) return std::nullopt;
    return nanos;
}

std::string DateTime::to_rfc3339() const {
    time_t t = unix_seconds + utc_offset_seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09u", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanoseconds);
    std::string out(buf);
    if (utc_offset_seconds == 0) {
        out += "Z";
    } else {
        int off = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", utc_offset_seconds < 0 ? '-' : '+', off / 3600,
                      (off / 60) % 60);
        out += buf;
    }
    return out;
}

std::string to_debug_text(const FrameROI& r) {
    return "FrameROI { xmin: " + std::to_string(r.xmin) + ", ymin: " + std::to_string(r.ymin) +
           ", width: " + std::to_string(r.width) + ", height: " + std::to_string(r.height) + " }";
}

}  // namespace grabline
