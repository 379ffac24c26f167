/*
 * Parses JSON text that may come from a peer and words its faults for a message. A scan of the raw
 * text first refuses what the library would let through or what nests too deeply; only then does
 * the library parse, with a callback that watches for repeated top-level names. Library errors are
 * shortened before they are passed on, so a message cannot carry a whole string of the input.
 * Faults that the library reports by throwing come back as a failed Result.
 */
#include "orvale/json_read.h"

#include <algorithm>
#include <array>
#include <vector>

#include "orvale/peer_log.h"

namespace orvale {

namespace {

// The reader's description of a fault at byte `offset`, with line and column counted from 1 in
// bytes.
std::string problem_at(std::string_view text, std::size_t offset, std::string_view what) {
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_break = before.rfind('\n');
    const std::size_t column = last_break == std::string_view::npos ? offset + 1 : offset - last_break;
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
           std::string(what);
}

// The library's message with the token it quotes ("; last read: '<token>'", followed by what it
// expected, if anything) cut as a value from a peer: the token can be a whole string of the text.
std::string cut_last_read(std::string message) {
    constexpr std::string_view kLastRead = "; last read: '";
    const std::size_t start = message.find(kLastRead);
    if (start == std::string::npos) return message;
    const std::size_t from = start + kLastRead.size();
    // What the library may say it expected after the token; the longest ends first.
    static constexpr std::array<std::string_view, 7> kEnds = {
        "'; expected '[', '{', or a literal",
        "'; expected end of input",
        "'; expected string literal",
        "'; expected ':'",
        "'; expected ']'",
        "'; expected '}'",
        "'",
    };
    std::string_view end;
    for (std::string_view e : kEnds) {
        // The size test keeps an ending from overlapping the opening quote. If none matches, the
        // rest of the message counts as the token.
        if (message.size() >= from + e.size() && std::string_view(message).ends_with(e)) {
            end = e;
            break;
        }
    }
    const std::string_view token = std::string_view(message).substr(from, message.size() - from - end.size());
    return message.substr(0, from) + peer_text(token) + std::string(end);
}

}  // namespace

// Returns the offset of the first bracket that goes beyond max_depth: "[[[" with a limit of 2
// gives 2. It counts in one loop without recursion, so deep input costs no stack.
std::optional<std::size_t> json_too_deep_at(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > max_depth) return i;
                break;
            case ']':
            case '}':
                // An unbalanced closing bracket is the JSON reader's error to report.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

std::optional<std::string> json_text_problem(std::string_view text, std::size_t max_depth) {
    // The library skips a leading byte-order mark without complaint, so it has to be refused here.
    if (text.starts_with("\xEF\xBB\xBF")) return problem_at(text, 0, "unexpected byte-order mark");
    const std::size_t nul = text.find('\0');
    // Only the part before the first NUL is scanned for depth, so the fault that comes first in
    // the text is the one reported. Without a NUL, substr takes the whole text.
    const std::optional<std::size_t> deep = json_too_deep_at(text.substr(0, nul), max_depth);
    if (deep) return problem_at(text, *deep, "nesting deeper than " + std::to_string(max_depth) + " levels");
    // The library takes a NUL for the end of input and would ignore whatever follows it.
    if (nul != std::string_view::npos) return problem_at(text, nul, "unexpected NUL byte");
    return std::nullopt;
}

Result<nlohmann::json, JsonTextError> read_json(std::string_view text, std::size_t max_depth) {
    return read_json_unique(text, {}, max_depth);
}

// Fails when a name listed in `unique` occurs twice in the top-level object. Names not listed, and
// names in nested objects, may repeat: with "a" listed, {"a":1,"b":{"a":2}} passes and
// {"a":1,"a":2} fails.
Result<nlohmann::json, JsonTextError> read_json_unique(std::string_view text,
                                                       std::initializer_list<std::string_view> unique,
                                                       std::size_t max_depth) {
    if (auto problem = json_text_problem(text, max_depth))
        return fail(JsonTextError::from_string(std::move(*problem)));
    std::vector<std::string> seen;
    std::string duplicate;
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Keys at depth 1 are the members of the top-level object (an array has no keys).
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && duplicate.empty() &&
            unique.size() > 0) {
            const auto& name = parsed.get_ref<const std::string&>();
            if (std::find(unique.begin(), unique.end(), name) != unique.end()) {
                if (std::find(seen.begin(), seen.end(), name) != seen.end()) duplicate = name;
                seen.push_back(name);
            }
        }
        // True keeps the value; the callback only observes and never filters.
        return true;
    };
    try {
        auto value = nlohmann::json::parse(text.begin(), text.end(), watch);
        // Looked at only after the parse has succeeded, so a syntax error anywhere is reported in
        // preference to a duplicate.
        if (!duplicate.empty())
            return fail(JsonTextError::from_string("duplicate field `" + duplicate + "`"));
        return value;
    } catch (const nlohmann::json::exception& e) {
        return fail(JsonTextError::from_string(cut_last_read(e.what())));
    }
}

// Scalars are shown with their value, so 5 gives "integer `5`" and 5.0 gives "floating point
// `5.0`". Containers give only their kind, which keeps the message short however large they are.
std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean `" + v.dump() + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case nlohmann::json::value_t::string:
            return "string " + quote_peer_text(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace orvale
