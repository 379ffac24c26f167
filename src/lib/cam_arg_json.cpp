#include "orvale_app/cam_arg_json.h"

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include "orvale/error.h"
#include "orvale/json_read.h"
#include "orvale/json_writer.h"

namespace orvale {

namespace {

using Json = nlohmann::json;
namespace ca = image_tracker::cam_arg;
using Fail = Unexpected<CamArgJsonError>;

// Command names in variant order: the index of a name is the CamArg variant's index.
constexpr std::array<std::string_view, 13> kCommandNames{"SetExposureTime",
                                                         "SetExposureAuto",
                                                         "SetGain",
                                                         "SetGainAuto",
                                                         "SetIsRecording",
                                                         "CamArgSetIsTracking",
                                                         "SetIsSavingTracking",
                                                         "CamArgSetExpConfig",
                                                         "SetFormatStr",
                                                         "SetRecordingFps",
                                                         "SetTriggerMode",
                                                         "SetTriggerSelector",
                                                         "DoQuit"};
static_assert(kCommandNames.size() == std::variant_size_v<CamArg>);

constexpr std::array<std::string_view, 3> kAutoModeNames{"Off", "Once", "Continuous"};
constexpr std::array<std::string_view, 7> kFrameRateNames{"Maximum", "Fps1",  "Fps2",  "Fps5",
                                                          "Fps10",   "Fps20", "Fps100"};
constexpr std::array<std::string_view, 2> kTriggerModeNames{"Off", "On"};
constexpr std::array<std::string_view, 3> kTriggerSelectorNames{"AcquisitionStart", "FrameStart",
                                                                "FrameBurstStart"};

Fail fail_with(std::string message) { return fail(CamArgJsonError{std::move(message)}); }

// How a message names the offending value.
std::string what(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + plain_decimal(v.get<double>()) + "`";
        case Json::value_t::string:
            return "string " + debug_quote(v.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "null";
    }
}

Fail invalid_type(const Json& v, std::string_view expected) {
    return fail_with("invalid type: " + what(v) + ", expected " + std::string(expected));
}

Fail unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `" + std::string(name) + "`, expected ";
    if (names.size() == 2) {
        out += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
        return fail_with(std::move(out));
    }
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return fail_with(std::move(out));
}

// The tag form shared by commands and their nested enumerations: a bare name, or an object
// with exactly one member (name and payload).
struct Tagged {
    std::string name;
    std::optional<Json> payload;
};

Result<Tagged, CamArgJsonError> read_tag(Json value) {
    if (value.is_string()) return Tagged{std::move(value.get_ref<std::string&>()), std::nullopt};
    if (value.is_object()) {
        if (value.size() != 1) return fail_with("invalid value: map, expected map with a single key");
        auto it = value.begin();
        return Tagged{it.key(), std::move(it.value())};
    }
    return invalid_type(value, "string or map");
}

// The position of `name` in `names`, compared byte for byte.
std::optional<std::size_t> index_of(std::string_view name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

// A nested enumeration: a name, or a one-member object whose value is null.
template <class E, std::size_t N>
Result<E, CamArgJsonError> read_enum(Json value, const std::array<std::string_view, N>& names) {
    Tagged tag = ORVALE_TRY(read_tag(std::move(value)));
    auto index = index_of(tag.name, names);
    if (!index) return unknown_variant(tag.name, names);
    if (tag.payload && !tag.payload->is_null()) return invalid_type(*tag.payload, "unit");
    return static_cast<E>(*index);
}

Result<double, CamArgJsonError> read_f64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return static_cast<double>(v.get<std::int64_t>());
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_float()) return v.get<double>();
    return invalid_type(v, "f64");
}

Result<bool, CamArgJsonError> read_bool(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return invalid_type(v, "a boolean");
}

Result<std::string, CamArgJsonError> read_string(Json v) {
    if (v.is_string()) return std::move(v.get_ref<std::string&>());
    return invalid_type(v, "a string");
}

// The payload of the command at `index`.
Result<CamArg, CamArgJsonError> read_payload(std::size_t index, Json p) {
    using grabline::AutoMode;
    switch (index) {
        case 0:
            return CamArg(ca::SetExposureTime{ORVALE_TRY(read_f64(p))});
        case 1:
            return CamArg(ca::SetExposureAuto{ORVALE_TRY(read_enum<AutoMode>(std::move(p), kAutoModeNames))});
        case 2:
            return CamArg(ca::SetGain{ORVALE_TRY(read_f64(p))});
        case 3:
            return CamArg(ca::SetGainAuto{ORVALE_TRY(read_enum<AutoMode>(std::move(p), kAutoModeNames))});
        case 4:
            return CamArg(ca::SetIsRecording{ORVALE_TRY(read_bool(p))});
        case 5:
            return CamArg(ca::CamArgSetIsTracking{ORVALE_TRY(read_bool(p))});
        case 6:
            return CamArg(ca::SetIsSavingTracking{ORVALE_TRY(read_bool(p))});
        case 7:
            return CamArg(ca::CamArgSetExpConfig{ORVALE_TRY(read_string(std::move(p)))});
        case 8:
            return CamArg(ca::SetFormatStr{ORVALE_TRY(read_string(std::move(p)))});
        case 9:
            return CamArg(ca::SetRecordingFps{
                ORVALE_TRY(read_enum<image_tracker::FrameRate>(std::move(p), kFrameRateNames))});
        case 10:
            return CamArg(ca::SetTriggerMode{
                ORVALE_TRY(read_enum<grabline::TriggerMode>(std::move(p), kTriggerModeNames))});
        case 11:
            return CamArg(ca::SetTriggerSelector{
                ORVALE_TRY(read_enum<grabline::TriggerSelector>(std::move(p), kTriggerSelectorNames))});
        default:
            break;
    }
    return fail_with("invalid type: unit variant, expected newtype variant");  // not reached
}

// A JSON string as a printed text payload.
struct Printer {
    std::string operator()(const ca::SetExposureTime& c) const {
        return wrap("SetExposureTime", plain_decimal(c.value));
    }
    std::string operator()(const ca::SetExposureAuto& c) const {
        return wrap("SetExposureAuto", grabline::to_debug_text(c.value));
    }
    std::string operator()(const ca::SetGain& c) const { return wrap("SetGain", plain_decimal(c.value)); }
    std::string operator()(const ca::SetGainAuto& c) const {
        return wrap("SetGainAuto", grabline::to_debug_text(c.value));
    }
    std::string operator()(const ca::SetIsRecording& c) const {
        return wrap("SetIsRecording", flag(c.value));
    }
    std::string operator()(const ca::CamArgSetIsTracking& c) const {
        return wrap("CamArgSetIsTracking", flag(c.value));
    }
    std::string operator()(const ca::SetIsSavingTracking& c) const {
        return wrap("SetIsSavingTracking", flag(c.value));
    }
    std::string operator()(const ca::CamArgSetExpConfig& c) const {
        return wrap("CamArgSetExpConfig", debug_quote(c.value));
    }
    std::string operator()(const ca::SetFormatStr& c) const {
        return wrap("SetFormatStr", debug_quote(c.value));
    }
    std::string operator()(const ca::SetRecordingFps& c) const {
        return wrap("SetRecordingFps", image_tracker::frame_rate_name(c.value));
    }
    std::string operator()(const ca::SetTriggerMode& c) const {
        return wrap("SetTriggerMode", grabline::to_debug_text(c.value));
    }
    std::string operator()(const ca::SetTriggerSelector& c) const {
        return wrap("SetTriggerSelector", grabline::to_debug_text(c.value));
    }
    std::string operator()(const ca::DoQuit&) const { return "DoQuit"; }

    static std::string wrap(std::string_view name, std::string_view payload) {
        return std::string(name) + "(" + std::string(payload) + ")";
    }
    static std::string_view flag(bool b) { return b ? "true" : "false"; }
};

}  // namespace

Result<CamArg, CamArgJsonError> cam_arg_from_json(nlohmann::json value) {
    Tagged tag = ORVALE_TRY(read_tag(std::move(value)));
    auto index = index_of(tag.name, kCommandNames);
    if (!index) return unknown_variant(tag.name, kCommandNames);
    if (*index == std::variant_size_v<CamArg> - 1) {
        if (tag.payload && !tag.payload->is_null()) return invalid_type(*tag.payload, "unit");
        return CamArg(ca::DoQuit{});
    }
    if (!tag.payload) return fail_with("invalid type: unit variant, expected newtype variant");
    return read_payload(*index, std::move(*tag.payload));
}

Result<CamArg, CamArgJsonError> cam_arg_from_json_text(std::string_view text) {
    auto value = read_json(text);
    if (!value) return fail_with(value.error().to_text());
    return cam_arg_from_json(std::move(value).value());
}

std::string cam_arg_debug_text(const CamArg& command) { return std::visit(Printer{}, command); }

std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    std::string out = value < 0 ? "-" : "";
    json::Digits d = json::shortest_digits(std::fabs(value));
    const int n = static_cast<int>(d.digits.size());
    if (d.point >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - n), '0');
    } else if (d.point > 0) {
        out += d.digits.substr(0, static_cast<std::size_t>(d.point));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(d.point));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    }
    return out;
}

}  // namespace orvale
