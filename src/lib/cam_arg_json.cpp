#include "orvale_app/cam_arg_json.h"

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvale/error.h"
#include "orvale/json_read.h"
#include "orvale/json_writer.h"
#include "orvale/peer_log.h"
#include "orvale/value_names.h"

namespace orvale {

namespace {

using Json = nlohmann::json;
using Fail = Unexpected<CamArgJsonError>;

// The commands' names in variant order, taken from the alternatives themselves.
constexpr auto kCommandNames = names_of<CamArg>();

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
            return "string " + quote_peer_text(v.get_ref<const std::string&>());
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
    // The message is printed quoted, which escapes what it holds.
    std::string out = "unknown variant `" + cut_peer_text(name) + "`, expected ";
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

// A variant that carries nothing: no payload at all, or null.
Result<void, CamArgJsonError> expect_unit(const std::optional<Json>& payload) {
    if (payload && !payload->is_null()) return invalid_type(*payload, "unit");
    return {};
}

// A nested enumeration: a name, or a one-member object whose value is null.
template <class E>
Result<E, CamArgJsonError> read_enum(Json value) {
    Tagged tag = ORVALE_TRY(read_tag(std::move(value)));
    auto found = value_named<E>(tag.name);
    if (!found) return unknown_variant(tag.name, names_of<E>());
    ORVALE_TRY(expect_unit(tag.payload));
    return *found;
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

// A payload, read by its type.
template <class T>
Result<T, CamArgJsonError> read_value(Json v) {
    if constexpr (std::is_same_v<T, double>) {
        return read_f64(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_bool(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_string(std::move(v));
    } else {
        return read_enum<T>(std::move(v));
    }
}

// Whether a command carries a payload (every one but DoQuit).
template <class Command>
concept HasPayload = requires(Command c) {
    c.value;
};

// One command from its payload, which is absent when the command came as its bare name.
template <class Command>
Result<CamArg, CamArgJsonError> read_command(std::optional<Json> payload) {
    if constexpr (HasPayload<Command>) {
        if (!payload) return fail_with("invalid type: unit variant, expected newtype variant");
        return CamArg(Command{ORVALE_TRY(read_value<decltype(Command::value)>(std::move(*payload)))});
    } else {
        ORVALE_TRY(expect_unit(payload));
        return CamArg(Command{});
    }
}

// The commands' readers in variant order, so that a name's position picks its reader.
using CommandReader = Result<CamArg, CamArgJsonError> (*)(std::optional<Json>);

template <class... Command>
constexpr std::array<CommandReader, sizeof...(Command)> command_readers(std::variant<Command...>*) {
    return {&read_command<Command>...};
}
constexpr auto kCommandReaders = command_readers(static_cast<CamArg*>(nullptr));

// Payload texts of the printed form.
std::string payload_text(double v) { return plain_decimal(v); }
std::string payload_text(bool b) { return b ? "true" : "false"; }
std::string payload_text(const std::string& s) { return quote_peer_text(s); }
template <class E>
requires std::is_enum_v<E> std::string payload_text(E e) { return std::string(name_of(e)); }

// "Name(payload)", or the name alone for a command without one.
struct Printer {
    template <class Command>
    std::string operator()(const Command& c) const {
        if constexpr (HasPayload<Command>) {
            return std::string(Command::name) + "(" + payload_text(c.value) + ")";
        } else {
            return std::string(Command::name);
        }
    }
};

}  // namespace

Result<CamArg, CamArgJsonError> cam_arg_from_json(nlohmann::json value) {
    Tagged tag = ORVALE_TRY(read_tag(std::move(value)));
    auto index = index_of(tag.name, kCommandNames);
    if (!index) return unknown_variant(tag.name, kCommandNames);
    return kCommandReaders[*index](std::move(tag.payload));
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
