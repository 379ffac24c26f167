// The ROS worker loop: images from the tracker go out (requested ones to the coordinator,
// periodic ones to the image topic) and the coordinator is polled about once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image_tracker/error.h"
#include "image_tracker/image_queue.h"
#include "image_tracker/ros_messages.h"

namespace image_tracker::ros_side {

// What stops the worker: the context of the report and the failure's text.
struct WorkerFailure {
    std::string context;
    std::string text;

    // "<context>: <text>", as the worker logs it.
    std::string report() const { return context + ": " + text; }
};

// A failure's own text as the worker reports it: the library's or the coordinator's words for a
// RosClientError, else the error's text followed by its causes.
std::string failure_text(const ImageTrackerError& e);

// The worker's calls to the world outside the loop.
struct WorkerCalls {
    // The coordinator's set_image.
    std::function<Result<void>(RosImage image)> upload;
    // Publication of one periodic image on the image topic.
    std::function<Result<void>(const RosImage& image)> publish;
    // One coordinator poll.
    std::function<std::optional<WorkerFailure>()> poll;
};

// Runs the loop until a failure stops it; logs the failure once as "<context>: <text>" (an
// image's failure as its failure_text), records that text in `stopped` (when given) before it
// closes the queue, and returns the failure. `cycle` is one second in the program; tests may
// shorten it.
WorkerFailure run_worker(ImageQueue& queue, const WorkerCalls& calls,
                         std::chrono::nanoseconds cycle = std::chrono::seconds(1),
                         RosSideStop* stopped = nullptr);

}  // namespace image_tracker::ros_side
