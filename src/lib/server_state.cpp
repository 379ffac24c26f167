#include "orvale_app/server_state.h"

#include <string_view>

#include "orvale/json_writer.h"

namespace orvale {

namespace {

void serialize_ranged_value(json::Writer& w, std::string_view key, const RangedValue& v) {
    w.key(key).begin_object();
    w.key("name").string(v.name);
    w.key("unit").string(v.unit);
    w.key("current").number(v.current);
    w.key("min").number(v.min);
    w.key("max").number(v.max);
    w.end_object();
}

void optional_string(json::Writer& w, const std::optional<std::string>& s) {
    if (s) {
        w.string(*s);
    } else {
        w.null();
    }
}

}  // namespace

std::string serialize_server_state(const ServerState& s) {
    json::Writer w;
    w.begin_object().key("frontdesk").begin_object();
    w.key("is_recording").boolean(s.is_recording);
    w.key("format_str").string(s.format_str);
    w.key("camera_name").string(s.camera_name);
    w.key("recording_filename");
    optional_string(w, s.recording_filename);
    w.key("recording_framerate").string(image_tracker::frame_rate_name(s.recording_framerate));
    w.key("gain_auto").string(grabline::to_debug_text(s.gain_auto));
    serialize_ranged_value(w, "gain", s.gain);
    w.key("exposure_auto").string(grabline::to_debug_text(s.exposure_auto));
    serialize_ranged_value(w, "exposure_time", s.exposure_time);
    w.key("trigger_mode").string(grabline::to_debug_text(s.trigger_mode));
    w.key("trigger_selector").string(grabline::to_debug_text(s.trigger_selector));
    w.key("image_width").number(s.image_width);
    w.key("image_height").number(s.image_height);
    w.key("is_tracking").boolean(s.is_tracking);
    w.key("do_quit").boolean(s.do_quit);
    w.key("measured_fps").number(s.measured_fps);
    w.key("is_saving_tracking").boolean(s.is_saving_tracking);
    w.key("last_set_exp_config").begin_object();
    w.key("buf").string(s.last_set_exp_config.buf);
    w.key("error_message");
    optional_string(w, s.last_set_exp_config.error_message);
    w.end_object();
    w.key("actual_exp_config_yaml").string(s.actual_exp_config_yaml);
    w.end_object().end_object();
    return std::move(w).str();
}

}  // namespace orvale
