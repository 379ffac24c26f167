// Reading the configuration's YAML text. libyaml's event parser handles the syntax; the tree, the
// typing of plain scalars, the acceptance rules and the one-line error texts are ours, because
// the browser shows exactly the description of the first failure.
#include <yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "image_tracker/tracking_config.h"
#include "orvale/error.h"
#include "orvale/value_names.h"
#include "serialize/config_fields.h"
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

// A text from the document inside a description, with line breaks and other control characters
// escaped so that the description stays one line.
std::string escaped(std::string_view text) {
    std::string quoted = orvale::debug_quote(text);
    return quoted.substr(1, quoted.size() - 2);
}

// The wording of what was found, for "invalid type" and "invalid value" texts.
std::string found_text(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return "unit value";
        case Value::Kind::Bool:
            return std::string("boolean `") + (v.b ? "true" : "false") + "`";
        case Value::Kind::U64:
            return "integer `" + std::to_string(v.u) + "`";
        case Value::Kind::I64:
            return "integer `" + std::to_string(v.i) + "`";
        case Value::Kind::F64:
            return "floating point `" + yaml_float_text(v.f) + "`";
        case Value::Kind::Str:
            return "string \"" + escaped(v.s) + "\"";
        case Value::Kind::Seq:
            return "sequence";
        case Value::Kind::Map:
            return "map";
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

// A signed integer; one that is not negative (such as "-0") is the unsigned integer of that value.
Value integer(std::int64_t i) {
    Value v;
    if (i >= 0) {
        v.kind = Value::Kind::U64;
        v.u = static_cast<std::uint64_t>(i);
    } else {
        v.kind = Value::Kind::I64;
        v.i = i;
    }
    return v;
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
    if (auto i = parse_int<std::int64_t>(sv, 10)) return integer(*i);
    if (auto f = parse_float(sv)) {
        v.kind = Value::Kind::F64;
        v.f = *f;
        return v;
    }
    v.kind = Value::Kind::Str;
    v.s = s;
    return v;
}

// ---- the document tree ---------------------------------------------------------------------

// One node of a parsed document. Nodes live in one array and refer to each other by index, so an
// alias is just a second reference to its anchored node, and neither building nor freeing the
// tree recurses, however deep the text nests.
struct Node {
    enum class Kind { Scalar, Seq, Map } kind = Kind::Scalar;
    std::string text;                   // a scalar's value
    std::string tag;                    // a scalar's resolved tag; empty when none was given
    bool plain = true;                  // a plain scalar, as opposed to a quoted or block one
    std::vector<std::size_t> children;  // a sequence's elements; a mapping's keys and values in turn
};

// Collections nest at most this deep; a configuration needs four levels.
constexpr std::size_t kMaxYamlDepth = 64;

struct Stream {
    std::vector<Node> nodes;
    std::vector<std::size_t> documents;  // the root node of each document
};

struct ParserFree {
    void operator()(yaml_parser_t* p) const noexcept { yaml_parser_delete(p); }
};
struct EventFree {
    void operator()(yaml_event_t* e) const noexcept { yaml_event_delete(e); }
};

Fail scan_error() { return fail_with("scan error"); }

// Builds the node array of a stream from libyaml's events, one event at a time.
class StreamBuilder {
public:
    // Takes one event; false when the stream has ended. A stream that cannot be built fails.
    R<bool> take(const yaml_event_t& event) {
        switch (event.type) {
            case YAML_STREAM_END_EVENT:
                return false;
            case YAML_DOCUMENT_START_EVENT:
                anchors_.clear();
                break;
            case YAML_SCALAR_EVENT:
                add_scalar(event);
                break;
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT:
                ORVALE_TRY(open_collection(event));
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                if (open_.empty()) return scan_error();
                open_.pop_back();
                break;
            case YAML_ALIAS_EVENT:
                ORVALE_TRY(add_alias(event.data.alias.anchor));
                break;
            default:
                break;
        }
        return true;
    }

    Stream take_stream() { return std::move(stream_); }

private:
    // Adds a finished (or just opened) node to its parent, or makes it a document's root.
    void attach(std::size_t index) {
        if (open_.empty()) {
            stream_.documents.push_back(index);
        } else {
            stream_.nodes[open_.back()].children.push_back(index);
        }
    }

    std::size_t add_node(Node node, const yaml_char_t* anchor) {
        std::size_t index = stream_.nodes.size();
        stream_.nodes.push_back(std::move(node));
        if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = index;
        attach(index);
        return index;
    }

    void add_scalar(const yaml_event_t& event) {
        const auto& sc = event.data.scalar;
        Node node;
        node.text.assign(reinterpret_cast<const char*>(sc.value), sc.length);
        if (sc.tag) node.tag = reinterpret_cast<const char*>(sc.tag);
        node.plain = sc.style == YAML_PLAIN_SCALAR_STYLE;
        add_node(std::move(node), sc.anchor);
    }

    R<void> open_collection(const yaml_event_t& event) {
        // libyaml's scanner spends time in proportion to the nesting depth on every token, so a
        // deeply nested text would hold the caller for seconds; stopping at the first collection
        // too deep ends the parse before that cost builds up.
        if (open_.size() >= kMaxYamlDepth) {
            return fail_with("the YAML text nests deeper than " + std::to_string(kMaxYamlDepth) + " levels");
        }
        Node node;
        bool seq = event.type == YAML_SEQUENCE_START_EVENT;
        node.kind = seq ? Node::Kind::Seq : Node::Kind::Map;
        const yaml_char_t* anchor = seq ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
        open_.push_back(add_node(std::move(node), anchor));
        return {};
    }

    R<void> add_alias(const yaml_char_t* anchor) {
        auto found = anchors_.find(reinterpret_cast<const char*>(anchor));
        if (found == anchors_.end()) return scan_error();
        attach(found->second);
        return {};
    }

    Stream stream_;
    std::vector<std::size_t> open_;  // collections being filled, innermost last
    std::map<std::string, std::size_t, std::less<>> anchors_;
};

// Parses every document of the text with libyaml's event parser. Any syntax error, invalid
// UTF-8, or alias to an unknown anchor fails the whole text.
R<Stream> parse_stream(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return scan_error();
    std::unique_ptr<yaml_parser_t, ParserFree> parser_guard(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());

    StreamBuilder builder;
    for (bool more = true; more;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) return scan_error();
        std::unique_ptr<yaml_event_t, EventFree> event_guard(&event);
        more = ORVALE_TRY(builder.take(event));
    }
    return builder.take_stream();
}

class Reader {
public:
    explicit Reader(const Stream& stream) : nodes_(stream.nodes) {}

    const Node& node(std::size_t index) const { return nodes_[index]; }

    // What a node holds. Quoted and block scalars are always text, whatever their tag; a plain
    // scalar is read as its standard tag says, or typed by its spelling when it has none.
    R<Value> value_of(const Node& n) const {
        Value v;
        if (n.kind == Node::Kind::Seq) {
            v.kind = Value::Kind::Seq;
            return v;
        }
        if (n.kind == Node::Kind::Map) {
            v.kind = Value::Kind::Map;
            return v;
        }
        const std::string& s = n.text;
        if (!n.plain) {
            v.kind = Value::Kind::Str;
            v.s = s;
            return v;
        }
        if (s.empty()) return v;  // an empty value is a null, tagged or not
        const std::string& tag = n.tag;
        if (tag.empty()) return resolve_plain(s);
        if (tag == kTagInt) {
            if (auto i = parse_int<std::int64_t>(s, 10)) return integer(*i);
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
        // Every other tag makes the scalar text.
        v.kind = Value::Kind::Str;
        v.s = s;
        return v;
    }

private:
    static Fail tagged_mismatch(const std::string& s, std::string_view kind) {
        return fail_with("invalid value: string \"" + escaped(s) + "\", expected " + std::string(kind));
    }

    const std::vector<Node>& nodes_;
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
        case Value::Kind::U64:
            return static_cast<float>(v.u);
        case Value::Kind::I64:
            return static_cast<float>(v.i);
        case Value::Kind::F64:
            return static_cast<float>(v.f);
        default:
            return invalid_type(v, "f32");
    }
}

// The scalar fields' values; the enumerations' follow read_enum below.
R<void> read_into(const Reader& rd, const Node& n, bool& out) {
    Value v = ORVALE_TRY(rd.value_of(n));
    out = ORVALE_TRY(to_bool(v));
    return {};
}
R<void> read_into(const Reader& rd, const Node& n, float& out) {
    Value v = ORVALE_TRY(rd.value_of(n));
    out = ORVALE_TRY(to_f32(v));
    return {};
}
R<void> read_into(const Reader& rd, const Node& n, std::uint8_t& out) {
    Value v = ORVALE_TRY(rd.value_of(n));
    out = ORVALE_TRY(to_unsigned<std::uint8_t>(v, "u8"));
    return {};
}
R<void> read_into(const Reader& rd, const Node& n, std::uint16_t& out) {
    Value v = ORVALE_TRY(rd.value_of(n));
    out = ORVALE_TRY(to_unsigned<std::uint16_t>(v, "u16"));
    return {};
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

// A struct read from a mapping of named (or numbered) fields or from a sequence of all of them,
// each field converted by the type of its member.
template <class Struct, class... Types, std::size_t N>
R<Struct> read_struct(const Reader& rd, const Node& n, std::string_view struct_name,
                      const std::array<FieldOf<Struct, Types...>, N>& fields) {
    Struct out{};
    auto set = [&](std::size_t i, const Node& value) -> R<void> {
        return visit_field(fields[i], out, [&](auto& member) { return read_into(rd, value, member); });
    };
    if (n.kind == Node::Kind::Seq) {
        std::size_t count = n.children.size();
        for (std::size_t i = 0; i < count && i < N; ++i) ORVALE_TRY(set(i, rd.node(n.children[i])));
        if (count < N) {
            return fail_with("invalid length " + std::to_string(count) + ", expected tuple of " +
                             std::to_string(N) + " elements");
        }
        if (count > N) {
            return fail_with("invalid length " + std::to_string(count) + ", expected " + std::to_string(N) +
                             " elements in sequence");
        }
        return out;
    }
    if (n.kind != Node::Kind::Map) {
        Value v = ORVALE_TRY(rd.value_of(n));
        return invalid_type(v, "struct " + std::string(struct_name));
    }
    std::array<bool, N> seen{};
    for (std::size_t e = 0; e + 1 < n.children.size(); e += 2) {
        Value key = ORVALE_TRY(rd.value_of(rd.node(n.children[e])));
        Ident id = ORVALE_TRY(identifier(key, "field", N));
        std::size_t index = N;
        if (id.index) {
            index = static_cast<std::size_t>(*id.index);
        } else {
            for (std::size_t k = 0; k < N; ++k) {
                if (fields[k].name == id.name) index = k;
            }
            if (index == N) continue;  // unknown field: ignored with its value
        }
        if (seen[index]) return fail_with("duplicate field `" + std::string(fields[index].name) + "`");
        seen[index] = true;
        ORVALE_TRY(set(index, rd.node(n.children[e + 1])));
    }
    for (std::size_t k = 0; k < N; ++k) {
        if (!seen[k]) return fail_with("missing field `" + std::string(fields[k].name) + "`");
    }
    return out;
}

// An enumeration: a variant name or index as a scalar, or a one-entry mapping from the name to
// the variant's value. `with_value` marks the variants that carry data; `read_data` reads it.
template <std::size_t N, class ReadData>
R<std::size_t> read_enum(const Reader& rd, const Node& n, const std::array<std::string_view, N>& names,
                         const std::array<bool, N>& with_value, ReadData&& read_data) {
    auto variant_of_name = [&](const std::string& name) -> R<std::size_t> {
        for (std::size_t k = 0; k < N; ++k) {
            if (names[k] == name) return k;
        }
        std::string list;
        for (std::size_t k = 0; k < N; ++k) list += (k ? ", `" : "`") + std::string(names[k]) + "`";
        return fail_with("unknown variant `" + escaped(name) + "`, expected one of " + list);
    };
    if (n.kind == Node::Kind::Seq)
        return fail_with("invalid type: sequence, expected string or singleton map");
    if (n.kind == Node::Kind::Map) {
        std::size_t entries = n.children.size() / 2;
        if (entries != 1) {
            return fail_with("invalid length " + std::to_string(entries) +
                             ", expected map containing 1 entry");
        }
        Value key = ORVALE_TRY(rd.value_of(rd.node(n.children[0])));
        if (key.kind != Value::Kind::Str) return invalid_type(key, "variant identifier");
        std::size_t k = ORVALE_TRY(variant_of_name(key.s));
        const Node& data = rd.node(n.children[1]);
        if (with_value[k]) {
            ORVALE_TRY(read_data(k, data));
            return k;
        }
        Value v = ORVALE_TRY(rd.value_of(data));
        if (v.kind != Value::Kind::Null) return invalid_type(v, "unit variant");
        return k;
    }
    Value v = ORVALE_TRY(rd.value_of(n));
    Ident id = ORVALE_TRY(identifier(v, "variant", N));
    std::size_t k = id.index ? static_cast<std::size_t>(*id.index) : ORVALE_TRY(variant_of_name(id.name));
    if (with_value[k]) return fail_with("invalid type: unit variant, expected newtype variant");
    return k;
}

R<void> read_into(const Reader& rd, const Node& n, ContrastPolarity& out) {
    std::size_t k = ORVALE_TRY(read_enum(rd, n, orvale::names_of<ContrastPolarity>(), {false, false, false},
                                         [](std::size_t, const Node&) -> R<void> { return {}; }));
    out = static_cast<ContrastPolarity>(k);
    return {};
}

R<void> read_into(const Reader& rd, const Node& n, Shape& out) {
    CircleParams circle;
    std::size_t k = ORVALE_TRY(read_enum(
        rd, n, orvale::names_of<Shape>(), {false, true}, [&](std::size_t, const Node& d) -> R<void> {
            circle = ORVALE_TRY(read_struct(rd, d, "CircleParams", kCircleFields));
            return {};
        }));
    if (k == 1) {
        out = circle;
    } else {
        out = Everything{};
    }
    return {};
}

}  // namespace

orvale::Result<TrackingConfig, YamlError> tracking_config_from_yaml(std::string_view text) {
    if (text.size() > kMaxYamlTextBytes) {
        return fail_with("the YAML text is longer than " + std::to_string(kMaxYamlTextBytes) + " bytes");
    }
    Stream stream = ORVALE_TRY(parse_stream(text));
    if (stream.documents.empty()) return fail_with("EOF while parsing a value");
    // A text of several documents is refused as such, whatever its first document holds.
    if (stream.documents.size() > 1) {
        return fail_with("deserializing from YAML containing more than one document is not supported");
    }
    Reader reader(stream);
    return read_struct(reader, reader.node(stream.documents.front()), "TrackingConfig", kConfigFields);
}

}  // namespace image_tracker
