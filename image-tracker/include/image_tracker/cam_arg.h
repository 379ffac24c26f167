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

// Its names (orvale/value_names.h).
constexpr std::string_view value_name(FrameRate r) {
    switch (r) {
        case FrameRate::Maximum:
            return "Maximum";
        case FrameRate::Fps1:
            return "Fps1";
        case FrameRate::Fps2:
            return "Fps2";
        case FrameRate::Fps5:
            return "Fps5";
        case FrameRate::Fps10:
            return "Fps10";
        case FrameRate::Fps20:
            return "Fps20";
        case FrameRate::Fps100:
            return "Fps100";
    }
    return {};
}

// "Maximum", "Fps1", ...
std::string_view frame_rate_name(FrameRate r);

// Each command carries its name, which its JSON form and its printed form use.
namespace cam_arg {
struct SetExposureTime {
    static constexpr std::string_view name = "SetExposureTime";
    double value = 0;
    friend bool operator==(const SetExposureTime&, const SetExposureTime&) = default;
};
struct SetExposureAuto {
    static constexpr std::string_view name = "SetExposureAuto";
    grabline::AutoMode value{};
    friend bool operator==(const SetExposureAuto&, const SetExposureAuto&) = default;
};
struct SetGain {
    static constexpr std::string_view name = "SetGain";
    double value = 0;
    friend bool operator==(const SetGain&, const SetGain&) = default;
};
struct SetGainAuto {
    static constexpr std::string_view name = "SetGainAuto";
    grabline::AutoMode value{};
    friend bool operator==(const SetGainAuto&, const SetGainAuto&) = default;
};
struct SetIsRecording {
    static constexpr std::string_view name = "SetIsRecording";
    bool value = false;
    friend bool operator==(const SetIsRecording&, const SetIsRecording&) = default;
};
struct CamArgSetIsTracking {
    static constexpr std::string_view name = "CamArgSetIsTracking";
    bool value = false;
    friend bool operator==(const CamArgSetIsTracking&, const CamArgSetIsTracking&) = default;
};
struct SetIsSavingTracking {
    static constexpr std::string_view name = "SetIsSavingTracking";
    bool value = false;
    friend bool operator==(const SetIsSavingTracking&, const SetIsSavingTracking&) = default;
};
// YAML text of a tracking configuration.
struct CamArgSetExpConfig {
    static constexpr std::string_view name = "CamArgSetExpConfig";
    std::string value;
    friend bool operator==(const CamArgSetExpConfig&, const CamArgSetExpConfig&) = default;
};
struct SetFormatStr {
    static constexpr std::string_view name = "SetFormatStr";
    std::string value;
    friend bool operator==(const SetFormatStr&, const SetFormatStr&) = default;
};
struct SetRecordingFps {
    static constexpr std::string_view name = "SetRecordingFps";
    FrameRate value{};
    friend bool operator==(const SetRecordingFps&, const SetRecordingFps&) = default;
};
struct SetTriggerMode {
    static constexpr std::string_view name = "SetTriggerMode";
    grabline::TriggerMode value{};
    friend bool operator==(const SetTriggerMode&, const SetTriggerMode&) = default;
};
struct SetTriggerSelector {
    static constexpr std::string_view name = "SetTriggerSelector";
    grabline::TriggerSelector value{};
    friend bool operator==(const SetTriggerSelector&, const SetTriggerSelector&) = default;
};
struct DoQuit {
    static constexpr std::string_view name = "DoQuit";
    friend bool operator==(const DoQuit&, const DoQuit&) = default;
};
}  // namespace cam_arg

// One camera command; the variant index is the command's number (0 SetExposureTime … 12 DoQuit).
// Readers and printers go by each alternative's name and type, never by its number.
using CamArg =
    std::variant<cam_arg::SetExposureTime, cam_arg::SetExposureAuto, cam_arg::SetGain, cam_arg::SetGainAuto,
                 cam_arg::SetIsRecording, cam_arg::CamArgSetIsTracking, cam_arg::SetIsSavingTracking,
                 cam_arg::CamArgSetExpConfig, cam_arg::SetFormatStr, cam_arg::SetRecordingFps,
                 cam_arg::SetTriggerMode, cam_arg::SetTriggerSelector, cam_arg::DoQuit>;

}  // namespace image_tracker
