/*
 * Keeps the recording queue's length in step with the measured frame rate. A detached thread feeds
 * each received rate to the follower, which returns nothing until a change has settled. A settled
 * rate remakes the storage plan, whose queue length goes to the callback.
 */
#include "orvale_app/rate_follower.h"

#include <cmath>
#include <utility>

#include "grabline/image_buffers.h"
#include "orvale_app/start_thread.h"

namespace orvale {

std::optional<double> RateFollower::on_rate(double frames_per_second) {
    // The negated test also turns away NaN; a refused rate leaves the counts as they were.
    if (!(frames_per_second > 0 && std::isfinite(frames_per_second))) return std::nullopt;
    // A queue planned without a rate takes the first one that two measurements agree on.
    if (!planned_) {
        // Each usable rate replaces the remembered one, so only consecutive ones can agree.
        const std::optional<double> before = std::exchange(unplanned_before_, frames_per_second);
        if (!before || std::abs(frames_per_second - *before) > *before * kShare) return std::nullopt;
        planned_ = frames_per_second;
        return frames_per_second;
    }
    const bool above = frames_per_second > *planned_ * (1 + kShare);
    const bool below = frames_per_second < *planned_ * (1 - kShare);
    // A rate back inside the band, or beyond its other edge, restarts the count.
    above_ = above ? above_ + 1 : 0;
    below_ = below ? below_ + 1 : 0;
    if (above_ < kMeasurements && below_ < kMeasurements) return std::nullopt;
    above_ = below_ = 0;
    planned_ = frames_per_second;
    return frames_per_second;
}

AppResult<void> start_rate_follower(FrameStoragePlan plan, MemoryRoom room, Receiver<double> rates,
                                    std::function<void(std::size_t)> set_queue_frames) {
    return spawn_detached(
        [plan, room, rates = std::move(rates), set_queue_frames = std::move(set_queue_frames)]() mutable {
            RateFollower follower(plan.frames_per_second);
            // The thread ends when recv returns nothing.
            while (std::optional<double> fps = rates.recv()) {
                const std::optional<double> settled = follower.on_rate(*fps);
                if (!settled) continue;
                plan =
                    remake_frame_storage(plan, *settled, room, grabline::ImageBufferPool::process_default());
                set_queue_frames(plan.recording_queue_frames);
            }
        },
        "queue-follower");
}

}  // namespace orvale
