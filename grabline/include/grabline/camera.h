// What a camera back-end offers: the module that finds and opens cameras, the description of a
// camera, the operations of an opened camera and its frame stream.
//
// The objects of one back-end are used on one thread (the application's event-loop thread);
// they are neither locked nor safe to share between threads. The one exception is a frame
// stream taken with FrameStream::next_blocking: that stream is used on a thread of its own
// while the camera's other operations go on on the event-loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "grabline/error.h"
#include "grabline/frame.h"
#include "orvale/waker.h"

namespace grabline {

// Automatic control of a camera feature.
enum class AutoMode : std::uint8_t { Off = 0, Once = 1, Continuous = 2 };
// External trigger.
enum class TriggerMode : std::uint8_t { Off = 0, On = 1 };
// What a trigger starts.
enum class TriggerSelector : std::uint8_t { AcquisitionStart = 0, FrameStart = 1, FrameBurstStart = 2 };
enum class AcquisitionMode : std::uint8_t { Continuous = 0, SingleFrame = 1, MultiFrame = 2 };

// The settings' names: the one list behind their printed forms and the JSON the application
// reads and writes (orvale/value_names.h).
constexpr std::string_view value_name(AutoMode m) {
    switch (m) {
        case AutoMode::Off:
            return "Off";
        case AutoMode::Once:
            return "Once";
        case AutoMode::Continuous:
            return "Continuous";
    }
    return {};
}
constexpr std::string_view value_name(TriggerMode m) {
    switch (m) {
        case TriggerMode::Off:
            return "Off";
        case TriggerMode::On:
            return "On";
    }
    return {};
}
constexpr std::string_view value_name(TriggerSelector s) {
    switch (s) {
        case TriggerSelector::AcquisitionStart:
            return "AcquisitionStart";
        case TriggerSelector::FrameStart:
            return "FrameStart";
        case TriggerSelector::FrameBurstStart:
            return "FrameBurstStart";
    }
    return {};
}
constexpr std::string_view value_name(AcquisitionMode m) {
    switch (m) {
        case AcquisitionMode::Continuous:
            return "Continuous";
        case AcquisitionMode::SingleFrame:
            return "SingleFrame";
        case AcquisitionMode::MultiFrame:
            return "MultiFrame";
    }
    return {};
}

// Printed forms: the value's name ("Off", "FrameStart", ...).
std::string_view to_debug_text(AutoMode m);
std::string_view to_debug_text(TriggerMode m);
std::string_view to_debug_text(TriggerSelector s);
std::string_view to_debug_text(AcquisitionMode m);

// The result of polling a frame stream.
struct StreamEnd {};  // a limited stream has delivered its count
struct NotReady {};   // no frame yet; the polling task will be woken through its waker
using Poll = std::variant<Frame, StreamEnd, NotReady, Error>;

// A stream of frames driven by an event loop. It shares the camera's state, so it stays usable
// after the Camera object it came from is gone.
class FrameStream {
public:
    virtual ~FrameStream() = default;
    // The next frame, the end of a limited stream, NotReady, or an error that does not end the
    // stream. On NotReady the stream has arranged that `waker` is woken when a frame may be
    // there; the task then polls again. A task polls one stream with the same waker throughout:
    // the wake-ups go to the waker given at the camera's first NotReady since acquisition
    // started. A camera's wake-ups go to one of its streams: while that stream lives, another
    // stream of the camera that finds no frame returns an error instead of NotReady, rather
    // than wait for a wake-up that would never come. A task parked after NotReady when
    // acquisition stops is woken by the next acquisition start. Never blocks.
    virtual Poll poll(const orvale::Waker& waker) = 0;

    // The next frame, the end of a limited stream, or an error that does not end the stream;
    // blocks the calling thread until one of them is there, and never returns NotReady. For a
    // thread of its own that takes a camera's frames, so that no other work holds them back. A
    // stream is used either this way or through poll, not both. This default polls and sleeps
    // until the waker is woken; back-ends wait on their camera directly.
    virtual Poll next_blocking();
};

// The description of one camera. The texts live as long as the object.
class CameraInfo {
public:
    virtual ~CameraInfo() = default;
    // The name by which the camera is opened: unique per camera and stable across runs.
    virtual const std::string& name() const = 0;
    virtual const std::string& serial() const = 0;
    virtual const std::string& model() const = 0;
    virtual const std::string& vendor() const = 0;
};

// One opened camera. Gain and exposure are in the camera's own feature units.
class Camera : public CameraInfo {
public:
    ~Camera() override = default;

    // Width and height.
    virtual Result<std::pair<std::uint32_t, std::uint32_t>> max_image_size() const = 0;
    virtual Result<FrameROI> roi() const = 0;
    virtual Result<void> set_roi(const FrameROI& roi) = 0;
    virtual Result<PixelFormat> pixel_format() const = 0;
    virtual Result<std::vector<PixelFormat>> possible_pixel_formats() const = 0;
    virtual Result<void> set_pixel_format(PixelFormat format) = 0;
    virtual Result<double> exposure_time() const = 0;
    // Minimum and maximum.
    virtual Result<std::pair<double, double>> exposure_time_range() const = 0;
    virtual Result<void> set_exposure_time(double value) = 0;
    virtual Result<AutoMode> exposure_auto() const = 0;
    virtual Result<void> set_exposure_auto(AutoMode mode) = 0;
    virtual Result<double> gain() const = 0;
    virtual Result<std::pair<double, double>> gain_range() const = 0;
    virtual Result<void> set_gain(double value) = 0;
    virtual Result<AutoMode> gain_auto() const = 0;
    virtual Result<void> set_gain_auto(AutoMode mode) = 0;
    virtual Result<TriggerMode> trigger_mode() const = 0;
    virtual Result<void> set_trigger_mode(TriggerMode mode) = 0;
    virtual Result<TriggerSelector> trigger_selector() const = 0;
    virtual Result<void> set_trigger_selector(TriggerSelector selector) = 0;
    virtual Result<AcquisitionMode> acquisition_mode() const = 0;
    virtual Result<void> set_acquisition_mode(AcquisitionMode mode) = 0;
    // Six places kept for further settings; they fail with "not yet implemented".
    virtual Result<void> spare_op_1();
    virtual Result<void> spare_op_2();
    virtual Result<void> spare_op_3();
    virtual Result<void> spare_op_4();
    virtual Result<void> spare_op_5();
    virtual Result<void> spare_op_6();
    virtual Result<void> acquisition_start() = 0;
    virtual Result<void> acquisition_stop() = 0;
    // The next frame; without a time-out this blocks until the camera delivers one, with one it
    // fails with kind Timeout when none came in time.
    virtual Result<Frame> next_frame(std::optional<std::uint32_t> timeout_ms) = 0;
    // A stream without end.
    virtual Result<std::unique_ptr<FrameStream>> frames() = 0;
    // A stream that ends after `n` frames.
    virtual Result<std::unique_ptr<FrameStream>> frames_limited(std::uint64_t n) = 0;
};

// A camera back-end as a whole. Cameras and streams opened from it keep its shared state alive
// on their own and may outlive the module object.
class CameraModule {
public:
    virtual ~CameraModule() = default;
    virtual std::string_view name() const = 0;
    // One description per camera found, in the back-end's order.
    virtual Result<std::vector<std::unique_ptr<CameraInfo>>> camera_infos() = 0;
    // The camera whose CameraInfo::name equals `name`.
    virtual Result<std::unique_ptr<Camera>> open_camera(std::string_view name) = 0;
};

}  // namespace grabline
