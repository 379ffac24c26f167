/*
 * Alternates between handing queued images to the callbacks in WorkerCalls and polling the
 * coordinator, all on the calling thread. The first callback that fails ends the loop through
 * stop, whose result run_worker returns. A disconnected queue does not end it: polling goes on
 * without images.
 */
#include "ros/worker.h"

#include <thread>

#include <orvale/log.h>

#include "ros/ros_log.h"

namespace image_tracker::ros_side {
namespace {

// Reports the failure once, records it for the tracker and only then closes the image queue:
// the tracker's hand-off that fails next finds the reason already there.
WorkerFailure stop(ImageQueue& queue, RosSideStop* stopped, std::string context, std::string text) {
    WorkerFailure failure{std::move(context), std::move(text)};
    SPDLOG_LOGGER_ERROR(ros_log(), "{}", failure.report());
    if (stopped) stopped->record(failure.report());
    queue.close();
    return failure;
}

}  // namespace

std::string failure_text(const ImageTrackerError& e) {
    if (const auto* k = e.kind_if<kind::RosClientError>()) return k->message;
    std::string text = e.to_text();
    // Joins the chain outermost first, as "error: cause: deeper cause"; a RosClientError has
    // returned above with its message alone.
    for (const orvale::AnyError* c = e.cause(); c; c = c->cause()) text += ": " + c->to_text();
    return text;
}

WorkerFailure run_worker(ImageQueue& queue, const WorkerCalls& calls, std::chrono::nanoseconds cycle,
                         RosSideStop* stopped) {
    bool attached = true;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < cycle) {
            if (!attached) {
                // With the queue gone, this sleep alone paces the polls; without it the loop would
                // spin until the cycle ran out.
                std::this_thread::sleep_until(start + cycle);
                break;
            }
            // Waits up to a whole cycle, not the remainder: with a one-second cycle, an image at
            // 0.9 s can put the next poll off to about 1.9 s.
            auto popped = queue.pop_for(cycle);
            if (popped.outcome == ImageQueue::Outcome::Timeout) break;
            if (popped.outcome == ImageQueue::Outcome::Disconnected) {
                SPDLOG_LOGGER_ERROR(
                    ros_log(), "In RosInfo::run(), rx_to_ros channel disconnected. Did PointTracker quit?");
                attached = false;
                break;
            }
            if (auto* req = std::get_if<to_ros::RequestedImage>(&*popped.message)) {
                if (auto r = calls.upload(std::move(req->image)); !r)
                    return stop(queue, stopped, "set_image", failure_text(r.error()));
            } else {
                // std::get throws on any other alternative, so a new message type needs its own
                // branch.
                auto& periodic = std::get<to_ros::PeriodicImage>(*popped.message);
                if (auto r = calls.publish(periodic.image); !r)
                    return stop(queue, stopped, "period image", failure_text(r.error()));
            }
        }
        if (auto failure = calls.poll())
            return stop(queue, stopped, std::move(failure->context), std::move(failure->text));
    }
}

}  // namespace image_tracker::ros_side
