#include "control.h"

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "frontdesk_harness/harness.h"
#include "orvale/value_names.h"

namespace frontdesk_harness {

namespace {

using nlohmann::json;

// A setting by the name the server state is written with.
template <class E>
std::optional<E> enum_from(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return orvale::value_named<E>(v.get_ref<const std::string&>());
}

orvale::Unexpected<Error> refuse(std::string why) { return orvale::fail(Error::from_string(std::move(why))); }

std::string bad(const std::string& key, const char* want) {
    return "member \"" + key + "\": expected " + want;
}

orvale::Result<void, Error> apply_ranged(orvale::RangedValue& r, const std::string& key, const json& v) {
    if (!v.is_object()) return refuse(bad(key, "an object"));
    for (const auto& [k, x] : v.items()) {
        if (k == "name" || k == "unit") {
            if (!x.is_string()) return refuse(bad(key + "." + k, "a string"));
            (k == "name" ? r.name : r.unit) = x.get<std::string>();
        } else if (k == "current" || k == "min" || k == "max") {
            if (!x.is_number()) return refuse(bad(key + "." + k, "a number"));
            (k == "current" ? r.current : k == "min" ? r.min : r.max) = x.get<double>();
        } else {
            return refuse("unknown member \"" + key + "." + k + "\"");
        }
    }
    return {};
}

orvale::Result<void, Error> apply_one(orvale::ServerState& s, const std::string& k, const json& v) {
    auto set_bool = [&](bool& field) -> orvale::Result<void, Error> {
        if (!v.is_boolean()) return refuse(bad(k, "true or false"));
        field = v.get<bool>();
        return {};
    };
    auto set_string = [&](std::string& field) -> orvale::Result<void, Error> {
        if (!v.is_string()) return refuse(bad(k, "a string"));
        field = v.get<std::string>();
        return {};
    };
    auto set_enum = [&](auto& field) -> orvale::Result<void, Error> {
        auto e = enum_from<std::remove_reference_t<decltype(field)>>(v);
        if (!e) return refuse(bad(k, "a variant name"));
        field = *e;
        return {};
    };
    if (k == "is_recording") return set_bool(s.is_recording);
    if (k == "is_tracking") return set_bool(s.is_tracking);
    if (k == "do_quit") return set_bool(s.do_quit);
    if (k == "is_saving_tracking") return set_bool(s.is_saving_tracking);
    if (k == "format_str") return set_string(s.format_str);
    if (k == "camera_name") return set_string(s.camera_name);
    if (k == "actual_exp_config_yaml") return set_string(s.actual_exp_config_yaml);
    if (k == "recording_filename") {
        if (v.is_null()) {
            s.recording_filename.reset();
            return {};
        }
        if (!v.is_string()) return refuse(bad(k, "a string or null"));
        s.recording_filename = v.get<std::string>();
        return {};
    }
    if (k == "recording_framerate") return set_enum(s.recording_framerate);
    if (k == "gain_auto") return set_enum(s.gain_auto);
    if (k == "exposure_auto") return set_enum(s.exposure_auto);
    if (k == "trigger_mode") return set_enum(s.trigger_mode);
    if (k == "trigger_selector") return set_enum(s.trigger_selector);
    if (k == "image_width" || k == "image_height") {
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return refuse(bad(k, "an unsigned 32-bit integer"));
        (k == "image_width" ? s.image_width : s.image_height) = v.get<std::uint32_t>();
        return {};
    }
    if (k == "measured_fps") {
        if (v.is_null()) {
            s.measured_fps = std::numeric_limits<float>::quiet_NaN();
            return {};
        }
        if (!v.is_number()) return refuse(bad(k, "a number or null"));
        s.measured_fps = v.get<float>();
        return {};
    }
    if (k == "gain") return apply_ranged(s.gain, k, v);
    if (k == "exposure_time") return apply_ranged(s.exposure_time, k, v);
    if (k == "last_set_exp_config") {
        if (!v.is_object()) return refuse(bad(k, "an object"));
        for (const auto& [kk, x] : v.items()) {
            if (kk == "buf") {
                if (!x.is_string()) return refuse(bad(k + ".buf", "a string"));
                s.last_set_exp_config.buf = x.get<std::string>();
            } else if (kk == "error_message") {
                if (x.is_null()) {
                    s.last_set_exp_config.error_message.reset();
                } else if (x.is_string()) {
                    s.last_set_exp_config.error_message = x.get<std::string>();
                } else {
                    return refuse(bad(k + ".error_message", "a string or null"));
                }
            } else {
                return refuse("unknown member \"" + k + "." + kk + "\"");
            }
        }
        return {};
    }
    return refuse("unknown member \"" + k + "\"");
}

}  // namespace

orvale::Result<void, Error> apply_state_json(orvale::ServerState& state, const json& fields) {
    if (!fields.is_object()) return refuse("expected an object of state members");
    orvale::ServerState edited = state.clone();
    for (const auto& [k, v] : fields.items()) {
        if (auto r = apply_one(edited, k, v); !r) return r;
    }
    state = std::move(edited);
    return {};
}

orvale::Result<http_video_streaming::FirehoseFrame, Error> frame_from_json(const json& spec,
                                                                           std::uint32_t width,
                                                                           std::uint32_t height,
                                                                           std::uint64_t next_fno) {
    if (!spec.is_object()) return refuse("expected an object describing the frame");
    auto u64 = [&](const char* k, std::uint64_t dflt) -> std::optional<std::uint64_t> {
        auto it = spec.find(k);
        if (it == spec.end()) return dflt;
        if (!it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    auto w = u64("width", width), h = u64("height", height), fno = u64("fno", next_fno);
    if (!w || !h || !fno || *w == 0 || *h == 0 || *w > 8192 || *h > 8192)
        return refuse("width and height: 1 to 8192; fno: unsigned");
    http_video_streaming::FirehoseFrame f;
    f.frame = synthetic_mono8_frame(static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h), *fno);
    if (auto it = spec.find("points"); it != spec.end()) {
        if (!it->is_array()) return refuse(bad("points", "an array of [x, y]"));
        for (const auto& p : *it) {
            if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number())
                return refuse(bad("points", "an array of [x, y]"));
            image_tracker::FoundPoint fp{};
            fp.x = p[0].get<float>();
            fp.y = p[1].get<float>();
            f.found_points.push_back(fp);
        }
    }
    if (auto it = spec.find("valid"); it != spec.end() && !it->is_null()) {
        if (*it == "Everything") {
            f.valid_display = image_tracker::Shape{image_tracker::Everything{}};
        } else if (it->is_object() && it->contains("Circle") && (*it)["Circle"].is_object()) {
            const json& c = (*it)["Circle"];
            image_tracker::CircleParams cp;
            for (auto [key, field] : {std::pair{"center_x", &cp.center_x},
                                      std::pair{"center_y", &cp.center_y}, std::pair{"radius", &cp.radius}}) {
                if (!c.contains(key) || !c[key].is_number_unsigned() || c[key].get<std::uint64_t>() > 65535)
                    return refuse(bad(std::string("valid.Circle.") + key, "an unsigned 16-bit integer"));
                *field = c[key].get<std::uint16_t>();
            }
            f.valid_display = image_tracker::Shape{cp};
        } else {
            return refuse(bad("valid", "null, \"Everything\" or {\"Circle\":{...}}"));
        }
    }
    if (auto it = spec.find("name"); it != spec.end() && !it->is_null()) {
        if (!it->is_string()) return refuse(bad("name", "a string or null"));
        f.name = it->get<std::string>();
    }
    return f;
}

}  // namespace frontdesk_harness
