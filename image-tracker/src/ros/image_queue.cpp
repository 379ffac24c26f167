/*
 * Keeps images in arrival order in a mutex-guarded deque between the tracker's channel and whoever
 * calls pop_for. The constructor starts a thread in forward, which polls the channel and gives
 * what arrives to push, until close or the loss of the sending end stops it. The deque, its
 * counters and both end flags share mu_, and cv_ wakes a waiting pop_for. Closing discards what
 * waits, whereas a lost sender leaves it to be popped first.
 */
#include "ros/image_queue.h"

#include <atomic>

#include <orvale/log.h>
#include <orvale/thread_end.h>

#include "ros/ros_log.h"

namespace image_tracker::ros_side {
namespace {

bool is_periodic(const ToRosMessage& m) { return std::holds_alternative<to_ros::PeriodicImage>(m); }

std::atomic<std::size_t> g_largest_seen{0};

// How often the forwarding thread looks whether the queue was closed while no image came.
constexpr auto kCloseCheck = std::chrono::milliseconds(20);

}  // namespace

// The thread uses the other members at once, so forwarder_ must stay the last one declared.
ImageQueue::ImageQueue(orvale::Receiver<ToRosMessage> rx)
    : forwarder_(orvale::ending_on_exception(
          "ROS image forwarder", [this, rx = std::move(rx)]() mutable { forward(std::move(rx)); })) {}

ImageQueue::~ImageQueue() {
    close();
    if (forwarder_.joinable()) forwarder_.join();
}

void ImageQueue::forward(orvale::Receiver<ToRosMessage> rx) {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (closed_) return;  // `rx` goes with this thread's frame: the tracker's sends fail
        }
        auto r = rx.recv_for(kCloseCheck);
        if (r) {
            push(std::move(*r));
        } else if (r.error() == orvale::RecvTimeoutError::Closed) {
            std::lock_guard lk(mu_);
            disconnected_ = true;
            cv_.notify_all();
            return;
        }
    }
}

void ImageQueue::push(ToRosMessage m) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (is_periodic(m)) {
        // With A1, R, A2 waiting (A periodic, R requested), a new A3 erases A1 and leaves R, A2,
        // A3; the count drops to 1 and is raised to 2 again below.
        if (periodic_ == kMaxPeriodic) {
            for (auto it = items_.begin(); it != items_.end(); ++it) {
                if (is_periodic(*it)) {
                    items_.erase(it);
                    --periodic_;
                    break;
                }
            }
            ++replaced_;
            const auto now = std::chrono::steady_clock::now();
            if (!reported_ || now - last_report_ >= std::chrono::minutes(1)) {
                SPDLOG_LOGGER_WARN(ros_log(),
                                   "ROS worker is behind: {} periodic images replaced by newer ones so far",
                                   replaced_);
                reported_ = true;
                last_report_ = now;
            }
        }
        ++periodic_;
    }
    items_.push_back(std::move(m));
    if (items_.size() > largest_) largest_ = items_.size();
    std::size_t seen = g_largest_seen.load();
    // A failed exchange reloads `seen`, so the loop ends once another queue has recorded an equal
    // or larger size.
    while (items_.size() > seen && !g_largest_seen.compare_exchange_weak(seen, items_.size())) {
    }
    cv_.notify_one();
}

ImageQueue::Popped ImageQueue::pop_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !items_.empty() || disconnected_ || closed_; });
    // Looked at before the end flags, so images queued before the tracker's end went away are
    // still handed out.
    if (!items_.empty()) {
        ToRosMessage m = std::move(items_.front());
        items_.pop_front();
        if (is_periodic(m)) --periodic_;
        return {Outcome::Image, std::move(m)};
    }
    if (disconnected_ || closed_) return {Outcome::Disconnected, std::nullopt};
    return {Outcome::Timeout, std::nullopt};
}

void ImageQueue::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    items_.clear();
    periodic_ = 0;
    cv_.notify_all();
}

std::size_t largest_image_queue_seen() { return g_largest_seen.load(); }

std::uint64_t ImageQueue::replaced() const {
    std::lock_guard lk(mu_);
    return replaced_;
}

std::size_t ImageQueue::largest() const {
    std::lock_guard lk(mu_);
    return largest_;
}

}  // namespace image_tracker::ros_side
