// What the tracker and its ROS side hand each other, and the start-up of the ROS side as the
// tracker calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <imageops/image.h>
#include <orvale/channel.h>

#include "image_tracker/error.h"

namespace image_tracker {

// The fields of a ROS sensor_msgs/Image.
struct RosImage {
    struct Stamp {
        std::uint32_t sec = 0;
        std::uint32_t nsec = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    struct Header {
        std::uint32_t seq = 0;
        Stamp stamp;
        std::string frame_id;
        friend bool operator==(const Header&, const Header&) = default;
    };
    Header header;
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    std::string encoding;
    std::uint8_t is_bigendian = 0;
    std::uint32_t step = 0;  // bytes per row
    std::vector<std::uint8_t> data;
    friend bool operator==(const RosImage&, const RosImage&) = default;
};

// The image record of an 8-bit view: encoding "mono8", step = width, the rows copied without the
// bytes that the view's stride adds beyond the width; header all zero and empty.
RosImage mono8_to_ros_image(const imageops::ImageView<std::uint8_t>& view);

namespace to_ros {
// An image the coordinator asked for; uploaded by the ROS side.
struct RequestedImage {
    RosImage image;
};
// The image published on the camera's image topic at most five times a second.
struct PeriodicImage {
    RosImage image;
};
}  // namespace to_ros
using ToRosMessage = std::variant<to_ros::RequestedImage, to_ros::PeriodicImage>;

namespace from_ros {
struct GetImage {};
struct TakeBackground {};
struct SetCollectingBackground {
    bool value = false;
};
struct SetExpectedTriggerFramerate {
    float value = 0;
};
struct SetGainDb {
    double value = 0;
};
struct SetExposureUsec {
    std::int32_t value = 0;
};
struct SetExternalTrigger {
    bool value = false;
};
// The trigger device's clock model; a NaN gain removes it.
struct ClockModel {
    double gain = 0;
    double offset = 0;
};
struct FrameOffset {
    std::uint64_t value = 0;
};
struct Quit {};
}  // namespace from_ros
using FromRosMessage =
    std::variant<from_ros::GetImage, from_ros::TakeBackground, from_ros::SetCollectingBackground,
                 from_ros::SetExpectedTriggerFramerate, from_ros::SetGainDb, from_ros::SetExposureUsec,
                 from_ros::SetExternalTrigger, from_ros::ClockModel, from_ros::FrameOffset, from_ros::Quit>;

// The coordinator's realtime destination as its listen-address service names it.
struct AddrInfoIP {
    std::string host;
    std::uint32_t port = 0;
};
struct AddrInfoUnixDomainSocket {
    std::string filename;
};
using AddrInfo = std::variant<AddrInfoIP, AddrInfoUnixDomainSocket>;

// The destination text the tracker opens its socket from: "<host>:<port>" or "file://<filename>".
std::string realtime_address_text(const AddrInfo& addr);
// The printed form, e.g. IpAddr(AddrInfoIP { host: "10.0.0.2", port: 8811 }).
std::string to_debug_text(const AddrInfo& addr);

// Why the ROS side stopped taking images, once it has. The ROS worker records its failure here
// before it closes the image queue, so the tracker's hand-off that then fails reports that
// failure (the first one) rather than the closed queue that follows from it.
class RosSideStop {
public:
    // Records the reason; the first one recorded stays.
    void record(std::string reason) {
        std::lock_guard lk(mu_);
        if (!reason_) reason_ = std::move(reason);
    }
    std::optional<std::string> reason() const {
        std::lock_guard lk(mu_);
        return reason_;
    }

private:
    mutable std::mutex mu_;
    std::optional<std::string> reason_;
};

class ImageQueue;

// The tracker's end of the ROS worker's image queue (see image_tracker/image_queue.h). Letting
// go of it (destroying or resetting it) tells the ROS worker that the tracker is gone, once the
// waiting images are taken.
class ImageSender {
public:
    ImageSender() = default;  // without a queue: every hand-off fails
    ImageSender(ImageSender&& o) noexcept = default;
    ImageSender& operator=(ImageSender&& o) noexcept;
    ~ImageSender();

    // Queues the image without waiting; fails, handing it back, once the ROS side has closed
    // the queue.
    orvale::Result<void, orvale::SendError<ToRosMessage>> send(ToRosMessage m);

    void reset();

    // The queue itself, for its figures; none without one.
    const ImageQueue* queue() const { return queue_.get(); }

private:
    friend class ImageQueue;
    explicit ImageSender(std::shared_ptr<ImageQueue> queue) : queue_(std::move(queue)) {}

    std::shared_ptr<ImageQueue> queue_;
};

// What the ROS side's start-up gives the tracker.
struct RosStartup {
    std::string ros_cam_name;      // the camera name with every "-" replaced by "_"
    std::string realtime_address;  // "file://<path>" or "<host>:<port>"
    ImageSender tx_to_ros;
    orvale::Receiver<FromRosMessage> rx_from_ros;
    // Shared with the ROS worker; absent when the ROS side never records a reason.
    std::shared_ptr<const RosSideStop> stop = nullptr;
};

// Starts the ROS side: (camera name, version text, width, height, binning factor). The real one
// is RosInfo's; tests pass their own.
using RosStarter = std::function<Result<RosStartup>(const std::string& camera_name,
                                                    const std::string& version, std::uint32_t width,
                                                    std::uint32_t height, std::optional<std::uint8_t> bins)>;

}  // namespace image_tracker
