#include "ros/worker.h"

#include <thread>

#include <orvale/log.h>

#include "ros/ros_log.h"

namespace image_tracker::ros_side {
namespace {

WorkerFailure stop(std::string context, std::string text) {
    SPDLOG_LOGGER_ERROR(ros_log(), "{}: {}", context, text);
    return {std::move(context), std::move(text)};
}

}  // namespace

std::string failure_text(const ImageTrackerError& e) {
    if (const auto* k = e.kind_if<kind::RosClientError>()) return k->message;
    std::string text = e.to_text();
    for (const orvale::AnyError* c = e.cause(); c; c = c->cause()) text += ": " + c->to_text();
    return text;
}

WorkerFailure run_worker(ImageQueue& queue, const WorkerCalls& calls, std::chrono::nanoseconds cycle) {
    bool attached = true;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < cycle) {
            if (!attached) {
                std::this_thread::sleep_until(start + cycle);
                break;
            }
            auto popped = queue.pop_for(cycle);
            if (popped.outcome == ImageQueue::Outcome::Timeout) break;
            if (popped.outcome == ImageQueue::Outcome::Disconnected) {
                SPDLOG_LOGGER_ERROR(
                    ros_log(), "In RosInfo::run(), rx_to_ros channel disconnected. Did PointTracker quit?");
                attached = false;
                break;
            }
            if (auto* req = std::get_if<to_ros::RequestedImage>(&*popped.message)) {
                if (auto r = calls.upload(std::move(req->image)); !r) {
                    queue.close();
                    return stop("set_image", failure_text(r.error()));
                }
            } else {
                auto& periodic = std::get<to_ros::PeriodicImage>(*popped.message);
                if (auto r = calls.publish(periodic.image); !r) {
                    queue.close();
                    return stop("period image", failure_text(r.error()));
                }
            }
        }
        if (auto failure = calls.poll()) {
            queue.close();
            return stop(std::move(failure->context), std::move(failure->text));
        }
    }
}

}  // namespace image_tracker::ros_side
