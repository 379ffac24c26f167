// The fields of the page state, described once (orvale/field_table.h): the state event's writer
// and the browser-test harness's reader walk these tables, so a new field is one row here (and its
// member). The rows are in the order in which the state event writes the members; the member's
// type chooses its JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "orvale/field_table.h"
#include "orvale_app/server_state.h"

namespace orvale {

using RangedValueField = FieldOf<RangedValue, std::string, double>;

inline constexpr auto kRangedValueFields = std::to_array<RangedValueField>({
    {"name", &RangedValue::name},
    {"unit", &RangedValue::unit},
    {"current", &RangedValue::current},
    {"min", &RangedValue::min},
    {"max", &RangedValue::max},
});

using SetExpConfigResultField = FieldOf<SetExpConfigResult, std::string, std::optional<std::string>>;

inline constexpr auto kSetExpConfigResultFields = std::to_array<SetExpConfigResultField>({
    {"buf", &SetExpConfigResult::buf},
    {"error_message", &SetExpConfigResult::error_message},
});

using ServerStateField = FieldOf<ServerState, bool, std::string, std::optional<std::string>, FrameRate,
                                 grabline::AutoMode, RangedValue, grabline::TriggerMode,
                                 grabline::TriggerSelector, std::uint32_t, float, SetExpConfigResult>;

inline constexpr auto kServerStateFields = std::to_array<ServerStateField>({
    {"is_recording", &ServerState::is_recording},
    {"format_str", &ServerState::format_str},
    {"camera_name", &ServerState::camera_name},
    {"recording_filename", &ServerState::recording_filename},
    {"recording_framerate", &ServerState::recording_framerate},
    {"gain_auto", &ServerState::gain_auto},
    {"gain", &ServerState::gain},
    {"exposure_auto", &ServerState::exposure_auto},
    {"exposure_time", &ServerState::exposure_time},
    {"trigger_mode", &ServerState::trigger_mode},
    {"trigger_selector", &ServerState::trigger_selector},
    {"image_width", &ServerState::image_width},
    {"image_height", &ServerState::image_height},
    {"is_tracking", &ServerState::is_tracking},
    {"do_quit", &ServerState::do_quit},
    {"measured_fps", &ServerState::measured_fps},
    {"is_saving_tracking", &ServerState::is_saving_tracking},
    {"last_set_exp_config", &ServerState::last_set_exp_config},
    {"actual_exp_config_yaml", &ServerState::actual_exp_config_yaml},
});

// The table of each record that the state holds, the state included, for walkers that descend
// into nested records (found through argument-dependent lookup).
constexpr const auto& fields_of(const ServerState&) { return kServerStateFields; }
constexpr const auto& fields_of(const RangedValue&) { return kRangedValueFields; }
constexpr const auto& fields_of(const SetExpConfigResult&) { return kSetExpConfigResultFields; }

// A record described by a field table.
template <class T>
concept FieldRecord = requires(const T& record) {
    fields_of(record);
};

}  // namespace orvale
