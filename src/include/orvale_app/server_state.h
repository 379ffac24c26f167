// The application state that every browser page sees, and its state-event text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "grabline/camera.h"
#include "image_tracker/cam_arg.h"

namespace orvale {

using FrameRate = image_tracker::FrameRate;

// The recording file-name template that pages see first when the command line names none.
inline constexpr std::string_view kDefaultFmfFilenameTemplate = "movie%Y%m%d_%H%M%S.fmf";

// A camera setting with the camera's range for it. `current` is kept as requested, not clamped
// to the range.
struct RangedValue {
    std::string name;
    std::string unit;
    double current = 0.0;
    double min = 0.0;
    double max = 0.0;

    // Field by field; floats compare numerically (NaN never equal, 0.0 == -0.0).
    friend bool operator==(const RangedValue&, const RangedValue&) = default;
};

// The last tracking configuration text accepted from the browser, and why the last refused one
// was refused.
struct SetExpConfigResult {
    std::string buf;
    std::optional<std::string> error_message;

    friend bool operator==(const SetExpConfigResult&, const SetExpConfigResult&) = default;
};

// The fields are in the order in which the state event writes them and in which equality
// compares them. Each field has its row in server_state_fields.h, from which the state event and
// the browser-test harness take its JSON name and form.
struct ServerState {
    bool is_recording = false;
    std::string format_str;
    std::string camera_name;
    std::optional<std::string> recording_filename;
    FrameRate recording_framerate = FrameRate::Fps20;
    grabline::AutoMode gain_auto = grabline::AutoMode::Off;
    RangedValue gain;
    grabline::AutoMode exposure_auto = grabline::AutoMode::Off;
    RangedValue exposure_time;
    grabline::TriggerMode trigger_mode = grabline::TriggerMode::Off;
    grabline::TriggerSelector trigger_selector = grabline::TriggerSelector::FrameStart;
    std::uint32_t image_width = 0;
    std::uint32_t image_height = 0;
    bool is_tracking = false;
    bool do_quit = false;
    float measured_fps = 0.0f;
    bool is_saving_tracking = false;
    SetExpConfigResult last_set_exp_config;
    std::string actual_exp_config_yaml;

    // Not part of the state event. Each counts the commands that changed its switch (recording,
    // CSV saving); a message to the frame thread carries the count it was sent with. A failure
    // found on the frame thread's side switches the state off only while no newer command has
    // changed the switch, so a failure never overwrites a command that came after it. Such a
    // count changes only together with its switch, so it never adds a broadcast of its own.
    std::uint64_t recording_switches = 0;
    std::uint64_t csv_switches = 0;

    // An independent copy; nothing is shared with the original.
    ServerState clone() const { return *this; }

    // Every field in declared order; a NaN in any float makes the records unequal, even to
    // themselves, so every edit of such a record counts as a change.
    friend bool operator==(const ServerState&, const ServerState&) = default;
};

// The compact JSON text {"frontdesk":{...}} of the state event: every member in the order of its
// field table, no blanks, non-finite floats as null. It cannot fail.
std::string serialize_server_state(const ServerState& state);

}  // namespace orvale
