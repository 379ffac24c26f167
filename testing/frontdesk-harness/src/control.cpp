/*
 * Turns JSON commands into edits of the server state and into synthetic frames. For state,
 * overloads of set_value() are chosen by the member's type, and the one for records calls
 * set_value() again for each named member, so nested objects are walked down to single values
 * while the path for error texts grows. Edits are made on a copy that replaces the state only when
 * all of them succeed. Frames are built from defaults that the command may override.
 */
#include "control.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "frontdesk_harness/harness.h"
#include "orvale/value_names.h"
#include "orvale_app/server_state_fields.h"

namespace frontdesk_harness {

namespace {

using nlohmann::json;

// A setting by the name the server state is written with.
template <class E>
std::optional<E> enum_from(const json& v) {
    // A value that is not a string gives none, just as an unknown name does, so the caller reports
    // both with one message.
    if (!v.is_string()) return std::nullopt;
    return orvale::value_named<E>(v.get_ref<const std::string&>());
}

orvale::Unexpected<Error> refuse(std::string why) { return orvale::fail(Error::from_string(std::move(why))); }

std::string bad(const std::string& key, const char* want) {
    return "member \"" + key + "\": expected " + want;
}

// Setters of a member from its JSON form in the state event, chosen by the member's type; `key`
// is the member's path for the error text.
using Applied = orvale::Result<void, Error>;

// Only JSON booleans pass; 0 and 1 are refused.
Applied set_value(bool& field, const std::string& key, const json& v) {
    if (!v.is_boolean()) return refuse(bad(key, "true or false"));
    field = v.get<bool>();
    return {};
}

Applied set_value(std::string& field, const std::string& key, const json& v) {
    if (!v.is_string()) return refuse(bad(key, "a string"));
    field = v.get<std::string>();
    return {};
}

Applied set_value(std::optional<std::string>& field, const std::string& key, const json& v) {
    if (v.is_null()) {
        field.reset();
        return {};
    }
    if (!v.is_string()) return refuse(bad(key, "a string or null"));
    field = v.get<std::string>();
    return {};
}

Applied set_value(std::uint32_t& field, const std::string& key, const json& v) {
    // The range is checked on the 64-bit value, because narrowing first would turn 4294967296 into
    // 0. Parsed negative numbers and fractions fail the unsigned test.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return refuse(bad(key, "an unsigned 32-bit integer"));
    field = v.get<std::uint32_t>();
    return {};
}

Applied set_value(double& field, const std::string& key, const json& v) {
    // Integers count as numbers here, but null is refused, unlike for float.
    if (!v.is_number()) return refuse(bad(key, "a number"));
    field = v.get<double>();
    return {};
}

// The state event writes a non-finite float as null; null reads back as NaN.
Applied set_value(float& field, const std::string& key, const json& v) {
    if (v.is_null()) {
        field = std::numeric_limits<float>::quiet_NaN();
        return {};
    }
    if (!v.is_number()) return refuse(bad(key, "a number or null"));
    field = v.get<float>();
    return {};
}

// The constraint keeps this template away from records and plain values, which have overloads of
// their own.
template <class E>
requires std::is_enum_v<E> Applied set_value(E& field, const std::string& key, const json& v) {
    auto e = enum_from<E>(v);
    if (!e) return refuse(bad(key, "a variant name"));
    field = *e;
    return {};
}

// A record: an object of any of its members, each set by its row of the record's table.
template <orvale::FieldRecord Record>
Applied set_value(Record& record, const std::string& key, const json& v) {
    if (!v.is_object()) return refuse(bad(key, "an object"));
    // Members are set one by one, so those before a failing one stay changed. Callers that need
    // all or nothing must pass a copy, as apply_state_json() does.
    for (const auto& item : v.items()) {
        // Named copies of the pair: a lambda cannot capture a structured binding in C++20.
        const std::string& k = item.key();
        const json& x = item.value();
        // The outermost call passes an empty key, so "a" stays "a" there, and its member "b"
        // becomes "a.b".
        const std::string path = key.empty() ? k : key + "." + k;
        const auto& fields = fields_of(record);
        // A name without a row is an error, so a misspelt member is reported instead of being
        // silently ignored.
        auto row = std::ranges::find(fields, std::string_view(k), [](const auto& f) { return f.name; });
        if (row == fields.end()) return refuse("unknown member \"" + path + "\"");
        // The visitor receives the member with its real type, which selects the matching
        // set_value() overload, including this one for a nested record.
        if (auto r =
                orvale::visit_field(*row, record, [&](auto& member) { return set_value(member, path, x); });
            !r)
            return r;
    }
    return {};
}

}  // namespace

std::optional<std::string> next_command(std::istream& in) {
    std::string line;
    // A last line without its line break sets eof and is dropped as incomplete: "stop\n" yields
    // "stop", but "sto" at the end of input yields none.
    if (!std::getline(in, line) || in.eof()) return std::nullopt;
    return line;
}

orvale::Result<void, Error> apply_state_json(orvale::ServerState& state, const json& fields) {
    if (!fields.is_object()) return refuse("expected an object of state members");
    // Editing a clone leaves the caller's state untouched when any member is refused.
    orvale::ServerState edited = state.clone();
    if (auto r = set_value(edited, "", fields); !r) return r;
    state = std::move(edited);
    return {};
}

orvale::Result<http_video_streaming::FirehoseFrame, Error> frame_from_json(const json& spec,
                                                                           std::uint32_t width,
                                                                           std::uint32_t height,
                                                                           std::uint64_t next_fno) {
    if (!spec.is_object()) return refuse("expected an object describing the frame");
    // An absent member gives the default, while one of the wrong type, null included, gives none
    // and is refused below.
    auto u64 = [&](const char* k, std::uint64_t dflt) -> std::optional<std::uint64_t> {
        auto it = spec.find(k);
        if (it == spec.end()) return dflt;
        if (!it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    auto w = u64("width", width), h = u64("height", height), fno = u64("fno", next_fno);
    // The check comes before the casts to 32 bits, so an oversized value cannot wrap into a valid
    // one. The caller's default width and height must pass it too. At the limit, a frame of one
    // byte per pixel has 8192 × 8192 = 67,108,864 pixel bytes.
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
    // A missing or null "valid" leaves the frame's valid_display as it was constructed.
    if (auto it = spec.find("valid"); it != spec.end() && !it->is_null()) {
        using image_tracker::CircleParams, image_tracker::Everything;
        const std::string circle_name(CircleParams::name);
        if (it->is_string() && it->get_ref<const std::string&>() == Everything::name) {
            f.valid_display = image_tracker::Shape{Everything{}};
        } else if (it->is_object() && it->contains(circle_name) && (*it)[circle_name].is_object()) {
            const json& c = (*it)[circle_name];
            image_tracker::CircleParams cp;
            // Each name is paired with a pointer to its field, so one loop checks and stores all
            // three. None has a default, and the limit is tested before narrowing to 16 bits,
            // where 65536 would become 0.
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
    // Null means the same as leaving the name out.
    if (auto it = spec.find("name"); it != spec.end() && !it->is_null()) {
        if (!it->is_string()) return refuse(bad("name", "a string or null"));
        f.name = it->get<std::string>();
    }
    return f;
}

}  // namespace frontdesk_harness
