// The per-camera point tracker: background model, detection, realtime datagrams and the
// hand-off to the ROS side.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grabline/frame.h>
#include <imageops/image.h>
#include <orvale/channel.h>

#include "image_tracker/cam_arg.h"
#include "image_tracker/error.h"
#include "image_tracker/found_point.h"
#include "image_tracker/ros_messages.h"
#include "image_tracker/tracking_config.h"

namespace image_tracker {

// The valid-region mask of a frame size: 255 outside the region (ignored by the detection), 0
// inside. Distances are computed in 64-bit integers, so any radius and size are exact.
Result<imageops::ImageBuffer<std::uint8_t>> make_valid_region_mask(std::int32_t width, std::int32_t height,
                                                                   const Shape& shape);

class PointTracker {
public:
    // Reads QUILLON_BIN_PIXELS, starts the ROS side with `ros_start`, checks the image code,
    // builds the mask and opens the realtime socket from the address the ROS side names. A
    // binning factor other than 1 or 2, or a ROS camera name too long for the datagram, fails
    // here rather than at the first point.
    static Result<PointTracker> create(const std::string& camera_name, std::uint32_t width,
                                       std::uint32_t height, TrackingConfig config,
                                       std::optional<orvale::Sender<CamArg>> cam_args_tx,
                                       const std::string& version, const RosStarter& ros_start);

    PointTracker(PointTracker&&) noexcept;
    PointTracker& operator=(PointTracker&&) noexcept;
    ~PointTracker();

    // One frame: background, detection once the background is ready, the realtime datagram,
    // the periodic image and at most one message from the ROS side. The frame must have the
    // tracker's size (else ImageSizeChanged, nothing changed) and one byte per pixel.
    Result<std::vector<FoundPoint>> process_frame(const grabline::Frame& frame);

    Shape valid_region() const;
    TrackingConfig config() const;
    // Replaces the configuration and the mask together; on failure neither changes. The
    // background is kept.
    Result<void> set_config(TrackingConfig config);
    // Drops the background; the next frames gather a new one.
    Result<void> clear_background();

    struct State;

private:
    // Tests only: the expected trigger rate, which no step reads, shows nowhere else.
    friend struct TrackerAccess;
    explicit PointTracker(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace image_tracker
