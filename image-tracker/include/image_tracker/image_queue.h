// The images waiting for the ROS worker, with a bound on periodic images.
//
// The tracker hands each image straight to this queue and never waits; a coordinator that
// accepts a call and then never answers must not let the images pile up while the worker is
// stuck in the call. At most two periodic images wait: a newer one replaces the oldest.
// Requested images always queue (the coordinator asked for each one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <orvale/log_pace.h>

#include "image_tracker/ros_messages.h"

namespace image_tracker {

class ImageQueue {
public:
    static constexpr std::size_t kMaxPeriodic = 2;

    enum class Outcome { Image, Timeout, Disconnected };
    struct Popped {
        Outcome outcome;
        std::optional<ToRosMessage> message;
    };

    // A new queue, and the tracker's end of it. The ROS worker keeps the queue.
    static std::pair<ImageSender, std::shared_ptr<ImageQueue>> make();

    // The oldest waiting image, waiting at most `timeout`; Disconnected once the tracker's end is
    // gone and nothing waits any more, or once the queue is closed.
    Popped pop_for(std::chrono::nanoseconds timeout);

    // Stops taking images and drops those waiting: the tracker's next hand-off fails.
    void close();

    // Periodic images replaced by newer ones so far, the most images that ever waited, and the
    // images waiting now.
    std::uint64_t replaced() const;
    std::size_t largest() const;
    std::size_t size() const;

private:
    friend class ImageSender;
    ImageQueue() = default;

    bool push(ToRosMessage& m);  // false, leaving `m` alone, once closed
    void replace_oldest_periodic();
    void disconnect();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ToRosMessage> items_;
    std::size_t periodic_ = 0;
    std::uint64_t replaced_ = 0;
    std::size_t largest_ = 0;
    bool disconnected_ = false;
    bool closed_ = false;
    orvale::LogPace replaced_reports_{1, std::chrono::minutes(1)};
};

}  // namespace image_tracker
