// A disk of a given speed, for tests and benchmarks that need a recording's writer to fall
// behind the camera: each write ends no earlier than such a disk would have taken it.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

namespace orvale {

class WriteRateCap {
public:
    explicit WriteRateCap(double bytes_per_second) : rate_(bytes_per_second) {}

    // Called after a write of `bytes`: sleeps until the disk would be free again.
    void after_write(std::size_t bytes) {
        if (rate_ <= 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (free_at_ < now) free_at_ = now;
        free_at_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / rate_));
        std::this_thread::sleep_until(free_at_);
    }

private:
    double rate_;
    std::chrono::steady_clock::time_point free_at_{};
};

}  // namespace orvale
