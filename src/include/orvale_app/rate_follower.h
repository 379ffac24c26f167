// The recording queue kept at the camera's rate as it runs: a camera's rate changes after start
// (its exposure was changed, or the start-up measured it while the machine was busy), and a queue
// sized for the old rate would end recordings at a disk stall that a queue of the right length
// holds.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "orvale/channel.h"
#include "orvale_app/app_error.h"
#include "orvale_app/frame_storage.h"

namespace orvale {

// Tells when the camera's measured rate has moved from the rate the recording queue was planned
// for: two measurements in a row more than kShare away from it, on the same side. One alone may
// be a burst (the camera's ring emptied after a pause of the frame thread) or straddle a change.
// Without a planned rate, two measurements in a row within kShare of each other settle one.
class RateFollower {
public:
    static constexpr double kShare = 0.1;
    static constexpr int kMeasurements = 2;

    // `planned`: the rate the queue was planned for (none: the rate was not measured).
    explicit RateFollower(std::optional<double> planned) : planned_(planned) {}

    // The rate to plan the queue for now, when this measurement (frames per second) settles a
    // change; it is the rate planned for from then on.
    std::optional<double> on_rate(double frames_per_second);

private:
    std::optional<double> planned_;
    // While no rate is planned: the measurement before this one.
    std::optional<double> unplanned_before_;
    int above_ = 0;
    int below_ = 0;
};

// Starts the thread that re-plans the recording queue for each change of the camera's rate that
// RateFollower settles, from the measurements `rates` delivers (one per frame-rate window):
// `plan` is what the start-up made, `room` what it read at start; remake_frame_storage makes the
// storage a longer queue needs, and `set_queue_frames` then gives the queue its new length. The
// thread ends once every sender of `rates` is gone; nobody joins it, so no end of the program
// waits for storage being made.
AppResult<void> start_rate_follower(FrameStoragePlan plan, MemoryRoom room, Receiver<double> rates,
                                    std::function<void(std::size_t)> set_queue_frames);

}  // namespace orvale
