// Reading the configuration's YAML text. yaml-cpp parses the syntax; the typing of plain scalars,
// the acceptance rules and the one-line error texts are ours, because the browser shows exactly
// the description of the first failure.
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "image_tracker/tracking_config.h"
#include "serialize/yaml_float.h"

namespace image_tracker {
namespace {

constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

// A node as the conversion sees it.
struct Value {
    enum class Kind { Null, Bool, U64, I64, F64, Str, Seq, Map } kind = Kind::Null;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string s;
};

using Fail = orvale::Unexpected<YamlError>;
Fail fail_with(std::string text) { return orvale::fail(YamlError{std::move(text)}); }

template <class T>
using R = orvale::Result<T, YamlError>;

// The wording of what was found, for "invalid type" and "invalid value" texts.
std::string found_text(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "unit value";
        case Value::Kind::Bool: return std::string("boolean `") + (v.b ? "true" : "false") + "`";
        case Value::Kind::U64: return "integer `" + std::to_string(v.u) + "`";
        case Value::Kind::I64: return "integer `" + std::to_string(v.i) + "`";
        case Value::Kind::F64: return "floating point `" + yaml_float_text(v.f) + "`";
        case Value::Kind::Str: return "string \"" + v.s + "\"";
        case Value::Kind::Seq: return "sequence";
        case Value::Kind::Map: return "map";
    }
    return "value";
}

Fail invalid_type(const Value& v, std::string_view expected) {
    return fail_with("invalid type: " + found_text(v) + ", expected " + std::string(expected));
}
Fail invalid_value(const Value& v, std::string_view expected) {
    return fail_with("invalid value: " + found_text(v) + ", expected " + std::string(expected));
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!pred(c)) return false;
    }
    return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }

template <class T>
std::optional<T> parse_int(std::string_view s, int base) {
    T v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Optional sign, digits with an optional fraction (".5" and "5." too), optional exponent.
bool is_decimal_float(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

std::optional<double> parse_float(std::string_view s) {
    if (s == "inf") return HUGE_VAL;
    if (s == "-inf") return -HUGE_VAL;
    if (s == "NaN") return std::nan("");
    if (!is_decimal_float(s)) return std::nullopt;
    // strtod reads every form accepted above and rounds correctly; a value beyond the range of
    // a double becomes infinite, one below it zero.
    std::string z(s);
    return std::strtod(z.c_str(), nullptr);
}

// Types a plain scalar without a tag: the first rule that applies.
Value resolve_plain(const std::string& s) {
    Value v;
    if (s == "~" || s == "null") return v;
    if (s == "true" || s == "false") {
        v.kind = Value::Kind::Bool;
        v.b = s == "true";
        return v;
    }
    std::string_view sv(s);
    if (sv.substr(0, 2) == "0x" && all_of(sv.substr(2), is_hex)) {
        if (auto u = parse_int<std::uint64_t>(sv.substr(2), 16)) {
            v.kind = Value::Kind::U64;
            v.u = *u;
            return v;
        }
    }
    if (sv.substr(0, 2) == "0o" && all_of(sv.substr(2), is_oct)) {
        if (auto u = parse_int<std::uint64_t>(sv.substr(2), 8)) {
            v.kind = Value::Kind::U64;
            v.u = *u;
            return v;
        }
    }
    if (sv.substr(0, 1) == "+" && all_of(sv.substr(1), is_dec)) {
        if (auto u = parse_int<std::uint64_t>(sv.substr(1), 10)) {
            v.kind = Value::Kind::U64;
            v.u = *u;
            return v;
        }
    }
    if (auto u = parse_int<std::uint64_t>(sv, 10)) {
        v.kind = Value::Kind::U64;
        v.u = *u;
        return v;
    }
    if (auto i = parse_int<std::int64_t>(sv, 10)) {
        v.kind = Value::Kind::I64;
        v.i = *i;
        return v;
    }
    if (auto f = parse_float(sv)) {
        v.kind = Value::Kind::F64;
        v.f = *f;
        return v;
    }
    v.kind = Value::Kind::Str;
    v.s = s;
    return v;
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // What a node holds. `as_key` tells the null check whether the node is a mapping key.
    R<Value> value_of(const YAML::Node& n, bool as_key = false) const {
        Value v;
        switch (n.Type()) {
            case YAML::NodeType::Sequence: v.kind = Value::Kind::Seq; return v;
            case YAML::NodeType::Map: v.kind = Value::Kind::Map; return v;
            case YAML::NodeType::Null:
            case YAML::NodeType::Undefined:
                if (auto s = null_spelled_as_text(n, as_key)) {
                    v.kind = Value::Kind::Str;
                    v.s = *s;
                }
                return v;
            case YAML::NodeType::Scalar: break;
        }
        const std::string& tag = n.Tag();
        const std::string& s = n.Scalar();
        if (tag == "?") return resolve_plain(s);
        if (tag == kTagInt) {
            if (auto i = parse_int<std::int64_t>(s, 10)) {
                v.kind = Value::Kind::I64;
                v.i = *i;
                if (*i >= 0) {
                    v.kind = Value::Kind::U64;
                    v.u = static_cast<std::uint64_t>(*i);
                }
                return v;
            }
            return tagged_mismatch(s, "an integer");
        }
        if (tag == kTagFloat) {
            if (auto f = parse_float(s)) {
                v.kind = Value::Kind::F64;
                v.f = *f;
                return v;
            }
            return tagged_mismatch(s, "a float");
        }
        if (tag == kTagBool) {
            if (s == "true" || s == "false") {
                v.kind = Value::Kind::Bool;
                v.b = s == "true";
                return v;
            }
            return tagged_mismatch(s, "a boolean");
        }
        if (tag == kTagNull) {
            if (s == "~" || s == "null") return v;
            return tagged_mismatch(s, "null");
        }
        // Quoted and block scalars ("!") and every other tag are text.
        v.kind = Value::Kind::Str;
        v.s = s;
        return v;
    }

    R<TrackingConfig> config(const YAML::Node& root) const;

private:
    static Fail tagged_mismatch(const std::string& s, std::string_view kind) {
        return fail_with("invalid value: string \"" + s + "\", expected " + std::string(kind));
    }

    // yaml-cpp also turns the plain scalars "Null" and "NULL" into nulls, which this format
    // reads as text. The node's mark shows what stands in the source. An empty value is marked
    // at the token after it, which is then the next key (followed by ':'), so a mark on "Null"
    // that is followed by ':' is text only when the node is that key.
    std::optional<std::string> null_spelled_as_text(const YAML::Node& n, bool as_key) const {
        auto pos = n.Mark().pos;
        if (pos < 0 || static_cast<std::size_t>(pos) >= text_.size()) return std::nullopt;
        std::string_view rest = text_.substr(static_cast<std::size_t>(pos));
        std::string_view word = rest.substr(0, 4);
        if (word != "Null" && word != "NULL") return std::nullopt;
        std::string_view after = rest.substr(4);
        if (!after.empty() && std::string_view(" \t\r\n,]}:#").find(after.front()) == std::string_view::npos) {
            return std::nullopt;
        }
        std::size_t k = after.find_first_not_of(" \t");
        bool followed_by_colon = k != std::string_view::npos && after[k] == ':';
        if (followed_by_colon && !as_key) return std::nullopt;
        return std::string(word);
    }

    std::string_view text_;
};

// ---- field values ---------------------------------------------------------------------------

R<bool> to_bool(const Value& v) {
    if (v.kind == Value::Kind::Bool) return v.b;
    return invalid_type(v, "a boolean");
}

template <class T>
R<T> to_unsigned(const Value& v, std::string_view expected) {
    constexpr auto max = std::numeric_limits<T>::max();
    if (v.kind == Value::Kind::U64) {
        if (v.u <= max) return static_cast<T>(v.u);
        return invalid_value(v, expected);
    }
    if (v.kind == Value::Kind::I64) return invalid_value(v, expected);
    return invalid_type(v, expected);
}

R<float> to_f32(const Value& v) {
    switch (v.kind) {
        case Value::Kind::U64: return static_cast<float>(v.u);
        case Value::Kind::I64: return static_cast<float>(v.i);
        case Value::Kind::F64: return static_cast<float>(v.f);
        default: return invalid_type(v, "f32");
    }
}

// The numeric index of a variant or field key, or the name it holds.
struct Ident {
    std::optional<std::uint64_t> index;
    std::string name;
};

R<Ident> identifier(const Value& v, std::string_view what, std::size_t count) {
    if (v.kind == Value::Kind::Str) return Ident{std::nullopt, v.s};
    if (v.kind == Value::Kind::U64) {
        if (v.u < count) return Ident{v.u, {}};
        return invalid_value(v, std::string(what) + " index 0 <= i < " + std::to_string(count));
    }
    return invalid_type(v, std::string(what) + " identifier");
}

// A struct read from a mapping of named (or numbered) fields or from a sequence of all of them.
// `set(i, node)` converts and stores field i.
template <std::size_t N, class Set>
R<void> read_struct(const Reader& rd, const YAML::Node& n, std::string_view struct_name,
                    const std::array<std::string_view, N>& names, Set&& set) {
    if (n.IsSequence()) {
        std::size_t count = n.size();
        std::size_t i = 0;
        for (const auto& element : n) {
            if (i == N) break;
            ORVALE_TRY(set(i, element));
            ++i;
        }
        if (count < N) {
            return fail_with("invalid length " + std::to_string(count) + ", expected tuple of " +
                             std::to_string(N) + " elements");
        }
        if (count > N) {
            return fail_with("invalid length " + std::to_string(count) + ", expected " + std::to_string(N) +
                             " elements in sequence");
        }
        return {};
    }
    if (!n.IsMap()) {
        Value v = ORVALE_TRY(rd.value_of(n));
        return invalid_type(v, "struct " + std::string(struct_name));
    }
    std::array<bool, N> seen{};
    for (const auto& entry : n) {
        Value key = ORVALE_TRY(rd.value_of(entry.first, true));
        Ident id = ORVALE_TRY(identifier(key, "field", N));
        std::size_t index = N;
        if (id.index) {
            index = static_cast<std::size_t>(*id.index);
        } else {
            for (std::size_t k = 0; k < N; ++k) {
                if (names[k] == id.name) index = k;
            }
            if (index == N) continue;  // unknown field: ignored with its value
        }
        if (seen[index]) return fail_with("duplicate field `" + std::string(names[index]) + "`");
        seen[index] = true;
        ORVALE_TRY(set(index, entry.second));
    }
    for (std::size_t k = 0; k < N; ++k) {
        if (!seen[k]) return fail_with("missing field `" + std::string(names[k]) + "`");
    }
    return {};
}

constexpr std::array<std::string_view, 3> kCircleFields = {"center_x", "center_y", "radius"};
constexpr std::array<std::string_view, 15> kConfigFields = {
    "do_update_background_model", "polarity", "alpha", "n_sigma", "bright_non_gaussian_cutoff",
    "bright_non_gaussian_replacement", "bg_update_interval", "diff_threshold", "threshold_fraction",
    "use_cmp", "max_num_points", "feature_window_size", "clear_fraction", "despeckle_threshold",
    "valid_region"};

R<CircleParams> circle_params(const Reader& rd, const YAML::Node& n) {
    CircleParams c;
    std::uint16_t* fields[] = {&c.center_x, &c.center_y, &c.radius};
    ORVALE_TRY(read_struct(rd, n, "CircleParams", kCircleFields, [&](std::size_t i, const YAML::Node& f) -> R<void> {
        Value v = ORVALE_TRY(rd.value_of(f));
        *fields[i] = ORVALE_TRY(to_unsigned<std::uint16_t>(v, "u16"));
        return {};
    }));
    return c;
}

// An enumeration: a variant name or index as a scalar, or a one-entry mapping from the name to
// the variant's value. `with_value` marks the variants that carry data; `read_data` reads it.
template <std::size_t N, class ReadData>
R<std::size_t> read_enum(const Reader& rd, const YAML::Node& n, const std::array<std::string_view, N>& names,
                         const std::array<bool, N>& with_value, ReadData&& read_data) {
    auto variant_of_name = [&](const std::string& name) -> R<std::size_t> {
        for (std::size_t k = 0; k < N; ++k) {
            if (names[k] == name) return k;
        }
        std::string list;
        for (std::size_t k = 0; k < N; ++k) list += (k ? ", `" : "`") + std::string(names[k]) + "`";
        return fail_with("unknown variant `" + name + "`, expected one of " + list);
    };
    if (n.IsSequence()) return fail_with("invalid type: sequence, expected string or singleton map");
    if (n.IsMap()) {
        if (n.size() != 1) {
            return fail_with("invalid length " + std::to_string(n.size()) + ", expected map containing 1 entry");
        }
        auto entry = *n.begin();
        if (!entry.first.IsScalar() && !entry.first.IsNull()) {
            Value key = ORVALE_TRY(rd.value_of(entry.first, true));
            return invalid_type(key, "variant identifier");
        }
        Value key = ORVALE_TRY(rd.value_of(entry.first, true));
        if (key.kind != Value::Kind::Str) return invalid_type(key, "variant identifier");
        std::size_t k = ORVALE_TRY(variant_of_name(key.s));
        if (with_value[k]) {
            ORVALE_TRY(read_data(k, entry.second));
            return k;
        }
        Value v = ORVALE_TRY(rd.value_of(entry.second));
        if (v.kind != Value::Kind::Null) return invalid_type(v, "unit variant");
        return k;
    }
    Value v = ORVALE_TRY(rd.value_of(n));
    Ident id = ORVALE_TRY(identifier(v, "variant", N));
    std::size_t k = id.index ? static_cast<std::size_t>(*id.index) : ORVALE_TRY(variant_of_name(id.name));
    if (with_value[k]) return fail_with("invalid type: unit variant, expected newtype variant");
    return k;
}

R<ContrastPolarity> polarity(const Reader& rd, const YAML::Node& n) {
    constexpr std::array<std::string_view, 3> names = {"DetectLight", "DetectDark", "DetectAbsDiff"};
    std::size_t k = ORVALE_TRY(read_enum(rd, n, names, {false, false, false},
                                         [](std::size_t, const YAML::Node&) -> R<void> { return {}; }));
    return static_cast<ContrastPolarity>(k);
}

R<Shape> shape(const Reader& rd, const YAML::Node& n) {
    constexpr std::array<std::string_view, 2> names = {"Everything", "Circle"};
    CircleParams circle;
    std::size_t k = ORVALE_TRY(read_enum(rd, n, names, {false, true}, [&](std::size_t, const YAML::Node& d) -> R<void> {
        circle = ORVALE_TRY(circle_params(rd, d));
        return {};
    }));
    if (k == 1) return Shape(circle);
    return Shape(Everything{});
}

R<TrackingConfig> Reader::config(const YAML::Node& root) const {
    TrackingConfig c;
    const Reader& rd = *this;
    auto set = [&](std::size_t i, const YAML::Node& n) -> R<void> {
        switch (i) {
            case 1: c.polarity = ORVALE_TRY(polarity(rd, n)); return {};
            case 14: c.valid_region = ORVALE_TRY(shape(rd, n)); return {};
            default: break;
        }
        Value v = ORVALE_TRY(rd.value_of(n));
        switch (i) {
            case 0: c.do_update_background_model = ORVALE_TRY(to_bool(v)); break;
            case 2: c.alpha = ORVALE_TRY(to_f32(v)); break;
            case 3: c.n_sigma = ORVALE_TRY(to_f32(v)); break;
            case 4: c.bright_non_gaussian_cutoff = ORVALE_TRY(to_unsigned<std::uint8_t>(v, "u8")); break;
            case 5: c.bright_non_gaussian_replacement = ORVALE_TRY(to_unsigned<std::uint8_t>(v, "u8")); break;
            case 6: c.bg_update_interval = ORVALE_TRY(to_unsigned<std::uint16_t>(v, "u16")); break;
            case 7: c.diff_threshold = ORVALE_TRY(to_unsigned<std::uint8_t>(v, "u8")); break;
            case 8: c.threshold_fraction = ORVALE_TRY(to_f32(v)); break;
            case 9: c.use_cmp = ORVALE_TRY(to_bool(v)); break;
            case 10: c.max_num_points = ORVALE_TRY(to_unsigned<std::uint16_t>(v, "u16")); break;
            case 11: c.feature_window_size = ORVALE_TRY(to_unsigned<std::uint16_t>(v, "u16")); break;
            case 12: c.clear_fraction = ORVALE_TRY(to_f32(v)); break;
            case 13: c.despeckle_threshold = ORVALE_TRY(to_unsigned<std::uint8_t>(v, "u8")); break;
            default: break;
        }
        return {};
    };
    ORVALE_TRY(read_struct(rd, root, "TrackingConfig", kConfigFields, set));
    return c;
}

}  // namespace

orvale::Result<TrackingConfig, YamlError> tracking_config_from_yaml(std::string_view text) {
    std::vector<YAML::Node> docs;
    try {
        docs = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception&) {
        return fail_with("failed to scan the YAML text");
    }
    if (docs.empty()) return fail_with("EOF while parsing a value");
    Reader reader(text);
    TrackingConfig c;
    try {
        c = ORVALE_TRY(reader.config(docs.front()));
    } catch (const YAML::Exception&) {
        // The node API does not throw on a parsed tree; this only guards against surprises.
        return fail_with("failed to scan the YAML text");
    }
    if (docs.size() > 1) return fail_with("deserializing from YAML containing more than one document is not supported");
    return c;
}

}  // namespace image_tracker
