// The frame-processing thread: frame-rate measurement, tracking, recording and the hand-off of
// every frame to the live view; and the delayed-tracking thread that switches tracking on.
#pragma once

#include <barrier>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "grabline/frame.h"
#include "image_tracker/cam_arg.h"
#include "image_tracker/point_tracker.h"
#include "image_tracker/ros_messages.h"
#include "image_tracker/tracking_config.h"
#include "orvale/channel.h"
#include "orvale_app/app_error.h"
#include "orvale_app/drop_counter.h"
#include "orvale_app/firehose_frame.h"
#include "orvale_app/frame_observer.h"
#include "orvale_app/msg.h"

namespace orvale {

struct FrameThreadArgs {
    std::string camera_name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    grabline::PixelFormat pixel_format;
    // One frame's image bytes as the camera delivers them, padding included (0: the rows alone).
    std::uint64_t frame_bytes = 0;
    // The camera's frame rate measured from its first frames, when it could be.
    std::optional<double> frames_per_second;
    MsgReceiver msg_rx;
    Sender<FirehoseFrame> firehose_tx;
    Sender<image_tracker::CamArg> cam_args_tx;
    image_tracker::TrackingConfig tracking_config;
    std::string csv_save_dir;
    std::uint64_t ros_tracking_start_delay = 0;  // seconds
    // Two parties: run and this thread; the thread arrives once its tracker exists.
    std::shared_ptr<std::barrier<>> start_barrier;
    image_tracker::RosStarter ros_starter;
    std::shared_ptr<FrameObserver> observer;  // may be null
    // While a recording takes the frames, the live view is offered a copy of at most one frame
    // in each such interval (zero: every frame). A page draws a few tens of frames a second, and
    // every copy at the camera's full rate would take memory bandwidth from the writer.
    std::chrono::nanoseconds live_view_interval_while_recording = std::chrono::milliseconds(5);
    // Given the thread's error while its tracker still runs (may be empty). The tracker's end
    // sets off notes elsewhere (the ROS side says that the tracker is gone); a report written
    // here comes before them.
    std::function<void(const Error&)> before_tracker_ends;
};

// The frame-rate window: the first frame starts it; a frame 100 or more frame numbers later
// gives the rate over the window and restarts it.
class FpsWindow {
public:
    static constexpr std::uint64_t kLength = 100;
    // The measured rate, when this frame closes a window whose duration is positive. A window
    // whose duration is zero or negative (the host clock stepped back) or does not fit in 64
    // bits of nanoseconds is restarted without a value.
    std::optional<double> on_frame(std::uint64_t frame_number, const grabline::DateTime& host_timestamp);

private:
    std::optional<std::pair<std::uint64_t, grabline::DateTime>> start_;
};

// Runs until an error ends it; returns only that error.
Error frame_process_thread(FrameThreadArgs args);

// Whether the thread's error only follows from another part of the program having ended: the
// Msg channel without senders, or the frame channel without its receiver.
bool follows_from_peer_end(const Error& e);

// The thread body: runs frame_process_thread and ends the process with the fatal report, written
// before the tracker ends.
[[noreturn]] void frame_thread_body(FrameThreadArgs args);

// Sleeps `delay_seconds`, then sets is_tracking. A delay too long for any clock saturates: the
// thread then never switches tracking on (it ends at once).
void delayed_tracking_thread_body(std::uint64_t delay_seconds, SharedStore store);

}  // namespace orvale
