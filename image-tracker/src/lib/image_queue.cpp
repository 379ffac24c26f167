/*
 * Carries messages from the tracker to the ROS side through one deque guarded by a mutex.
 * ImageSender pushes, the reader waits in pop_for, and periodic images over the limit push out
 * older ones instead of blocking the sender. The two ends stop differently: a disconnect lets the
 * reader drain what is left, while a close discards it and makes later sends fail.
 */
#include "image_tracker/image_queue.h"

#include <orvale/log.h>

namespace image_tracker {
namespace {

// The queue feeds the ROS side and speaks under its log target; the ROS side's own files name the
// same target.
const std::shared_ptr<spdlog::logger>& ros_side_log() { return orvale::log::target<"image_tracker::ros">(); }

bool is_periodic(const ToRosMessage& m) { return std::holds_alternative<to_ros::PeriodicImage>(m); }

}  // namespace

std::pair<ImageSender, std::shared_ptr<ImageQueue>> ImageQueue::make() {
    std::shared_ptr<ImageQueue> queue(new ImageQueue());
    return {ImageSender(queue), queue};
}

// Moves from `m` only once the message is accepted, so after a false return send() can still hand
// the message back in its SendError.
bool ImageQueue::push(ToRosMessage& m) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (is_periodic(m)) {
        // Other messages are not counted here, so a requested image is never dropped to make room.
        // `periodic_` must match the periodic images in `items_`.
        if (periodic_ == kMaxPeriodic) replace_oldest_periodic();
        ++periodic_;
    }
    items_.push_back(std::move(m));
    if (items_.size() > largest_) largest_ = items_.size();
    cv_.notify_one();
    return true;
}

// Makes room for one more periodic image; called with `mu_` held.
void ImageQueue::replace_oldest_periodic() {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (is_periodic(*it)) {
            items_.erase(it);
            --periodic_;
            break;
        }
    }
    ++replaced_;
    if (replaced_reports_.occur().write) {
        SPDLOG_LOGGER_WARN(ros_side_log(),
                           "ROS worker is behind: {} periodic images replaced by newer ones so far",
                           replaced_);
    }
}

ImageQueue::Popped ImageQueue::pop_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !items_.empty() || disconnected_ || closed_; });
    // Queued messages come before the end states, so those sent before a disconnect are still
    // delivered.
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

void ImageQueue::disconnect() {
    std::lock_guard lk(mu_);
    disconnected_ = true;
    cv_.notify_all();
}

std::uint64_t ImageQueue::replaced() const {
    std::lock_guard lk(mu_);
    return replaced_;
}

std::size_t ImageQueue::largest() const {
    std::lock_guard lk(mu_);
    return largest_;
}

std::size_t ImageQueue::size() const {
    std::lock_guard lk(mu_);
    return items_.size();
}

ImageSender& ImageSender::operator=(ImageSender&& o) noexcept {
    // Without this check a self-move would disconnect the queue and lose it.
    if (this != &o) {
        reset();
        queue_ = std::move(o.queue_);
    }
    return *this;
}

ImageSender::~ImageSender() { reset(); }

orvale::Result<void, orvale::SendError<ToRosMessage>> ImageSender::send(ToRosMessage m) {
    if (!queue_ || !queue_->push(m)) return orvale::fail(orvale::SendError<ToRosMessage>{std::move(m)});
    return {};
}

void ImageSender::reset() {
    if (!queue_) return;
    queue_->disconnect();
    queue_.reset();
}

}  // namespace image_tracker
