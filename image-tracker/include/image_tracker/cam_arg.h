// The camera commands of the application. The tracker queues some of them (gain, exposure,
// trigger mode, quit) on behalf of the ROS side; the application carries them all out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <grabline/camera.h>

namespace image_tracker {

// The recording frame-rate choice, read and written by name.
enum class FrameRate : std::uint8_t { Maximum = 0, Fps1, Fps2, Fps5, Fps10, Fps20, Fps100 };

// "Maximum", "Fps1", ...
std::string_view frame_rate_name(FrameRate r);

namespace cam_arg {
struct SetExposureTime {
    double value = 0;
    friend bool operator==(const SetExposureTime&, const SetExposureTime&) = default;
};
struct SetExposureAuto {
    grabline::AutoMode value{};
    friend bool operator==(const SetExposureAuto&, const SetExposureAuto&) = default;
};
struct SetGain {
    double value = 0;
    friend bool operator==(const SetGain&, const SetGain&) = default;
};
struct SetGainAuto {
    grabline::AutoMode value{};
    friend bool operator==(const SetGainAuto&, const SetGainAuto&) = default;
};
struct SetIsRecording {
    bool value = false;
    friend bool operator==(const SetIsRecording&, const SetIsRecording&) = default;
};
struct CamArgSetIsTracking {
    bool value = false;
    friend bool operator==(const CamArgSetIsTracking&, const CamArgSetIsTracking&) = default;
};
struct SetIsSavingTracking {
    bool value = false;
    friend bool operator==(const SetIsSavingTracking&, const SetIsSavingTracking&) = default;
};
// YAML text of a tracking configuration.
struct CamArgSetExpConfig {
    std::string value;
    friend bool operator==(const CamArgSetExpConfig&, const CamArgSetExpConfig&) = default;
};
struct SetFormatStr {
    std::string value;
    friend bool operator==(const SetFormatStr&, const SetFormatStr&) = default;
};
struct SetRecordingFps {
    FrameRate value{};
    friend bool operator==(const SetRecordingFps&, const SetRecordingFps&) = default;
};
struct SetTriggerMode {
    grabline::TriggerMode value{};
    friend bool operator==(const SetTriggerMode&, const SetTriggerMode&) = default;
};
struct SetTriggerSelector {
    grabline::TriggerSelector value{};
    friend bool operator==(const SetTriggerSelector&, const SetTriggerSelector&) = default;
};
struct DoQuit {
    friend bool operator==(const DoQuit&, const DoQuit&) = default;
};
}  // namespace cam_arg

// One camera command; the variant index is the command's number (0 SetExposureTime … 12 DoQuit).
using CamArg =
    std::variant<cam_arg::SetExposureTime, cam_arg::SetExposureAuto, cam_arg::SetGain, cam_arg::SetGainAuto,
                 cam_arg::SetIsRecording, cam_arg::CamArgSetIsTracking, cam_arg::SetIsSavingTracking,
                 cam_arg::CamArgSetExpConfig, cam_arg::SetFormatStr, cam_arg::SetRecordingFps,
                 cam_arg::SetTriggerMode, cam_arg::SetTriggerSelector, cam_arg::DoQuit>;

}  // namespace image_tracker
