// The images waiting for the ROS worker, with a bound on periodic images.
//
// The tracker hands images over on an unbounded channel and never waits; a coordinator that
// accepts a call and then never answers would let that channel grow without limit while the
// worker is stuck in the call. A forwarding thread therefore moves every image at once from the
// channel into this queue, where at most two periodic images wait: a newer one replaces the
// oldest. Requested images always queue (the coordinator asked for each one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <orvale/channel.h>

#include "image_tracker/ros_messages.h"

namespace image_tracker::ros_side {

class ImageQueue {
public:
    static constexpr std::size_t kMaxPeriodic = 2;

    enum class Outcome { Image, Timeout, Disconnected };
    struct Popped {
        Outcome outcome;
        std::optional<ToRosMessage> message;
    };

    // Starts the forwarding thread, which owns `rx` until the tracker's end is gone or `close`.
    explicit ImageQueue(orvale::Receiver<ToRosMessage> rx);
    ~ImageQueue();  // closes and joins the forwarding thread
    ImageQueue(const ImageQueue&) = delete;
    ImageQueue& operator=(const ImageQueue&) = delete;

    // The oldest waiting image, waiting at most `timeout`; Disconnected once the tracker's end is
    // gone and nothing waits any more.
    Popped pop_for(std::chrono::nanoseconds timeout);

    // Stops taking images and drops the channel's receiving end, so that the tracker's next
    // hand-off fails.
    void close();

    // Periodic images replaced by newer ones so far, and the most images that ever waited.
    std::uint64_t replaced() const;
    std::size_t largest() const;

private:
    void forward(orvale::Receiver<ToRosMessage> rx);
    void push(ToRosMessage m);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ToRosMessage> items_;
    std::size_t periodic_ = 0;
    std::uint64_t replaced_ = 0;
    std::size_t largest_ = 0;
    bool disconnected_ = false;
    bool closed_ = false;
    std::chrono::steady_clock::time_point last_report_{};
    bool reported_ = false;
    std::thread forwarder_;
};

// The most images that ever waited in any image queue of this process (tests and benchmarks).
std::size_t largest_image_queue_seen();

}  // namespace image_tracker::ros_side
