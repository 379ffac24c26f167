#include "grabline/frame.h"
#include "grabline/image_buffers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace grabline {

namespace {

// The kept image storage, in the order it was released. Never destroyed: frames may be released by threads
// that outlive static destruction at process exit.
struct ImageBufferPool {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> kept;
    std::size_t kept_bytes = 0;
    std::size_t keep_limit = kImageBufferKeepBytes;
};

ImageBufferPool& image_buffer_pool() {
    static auto* pool = new ImageBufferPool;
    return *pool;
}

}  // namespace

std::vector<std::uint8_t> take_image_buffer(std::size_t bytes) {
    if (bytes >= kImageBufferMinBytes) {
        auto& pool = image_buffer_pool();
        std::lock_guard lock(pool.mutex);
        // The most recently kept buffer that is large enough: it is the likeliest still in cache.
        for (auto it = pool.kept.rbegin(); it != pool.kept.rend(); ++it) {
            if (it->capacity() < bytes) continue;
            std::vector<std::uint8_t> found = std::move(*it);
            pool.kept.erase(std::next(it).base());
            pool.kept_bytes -= found.capacity();
            return found;
        }
    }
    std::vector<std::uint8_t> fresh;
    fresh.reserve(bytes);
    return fresh;
}

void recycle_image_buffer(std::vector<std::uint8_t>&& buffer) {
    const std::size_t capacity = buffer.capacity();
    if (capacity < kImageBufferMinBytes) return;
    std::vector<std::uint8_t> gone;  // freed after the lock is released
    {
        auto& pool = image_buffer_pool();
        std::lock_guard lock(pool.mutex);
        if (pool.kept_bytes + capacity > pool.keep_limit) {
            gone = std::move(buffer);
        } else {
            buffer.clear();
            pool.kept_bytes += capacity;
            pool.kept.push_back(std::move(buffer));
        }
    }
}

std::size_t reserve_image_buffers(std::size_t bytes, std::size_t count) {
    if (bytes < kImageBufferMinBytes || count == 0) return 0;
    auto& pool = image_buffer_pool();
    const auto large_enough = [&] {
        std::size_t n = 0;
        for (const auto& b : pool.kept) n += b.capacity() >= bytes ? 1 : 0;
        return n;
    };
    {
        std::lock_guard lock(pool.mutex);
        // The limit leaves room beside the reserved buffers for the smaller ones already kept.
        pool.keep_limit = std::max(pool.keep_limit, pool.kept_bytes + bytes * count);
    }
    // Each buffer is made and written outside the lock and kept at once: frames keep coming
    // meanwhile, and take the warm buffers as they appear. Buffers that frames hold count as
    // well: only the pool's own are counted here, so at most `count` are made.
    for (std::size_t made = 0; made < count; ++made) {
        {
            std::lock_guard lock(pool.mutex);
            if (large_enough() >= count) break;
        }
        std::vector<std::uint8_t> b(bytes, 0);  // every page written
        b.clear();
        std::lock_guard lock(pool.mutex);
        pool.kept_bytes += b.capacity();
        pool.kept.push_back(std::move(b));
    }
    std::lock_guard lock(pool.mutex);
    return large_enough();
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
