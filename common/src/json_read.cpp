#include "orvale/json_read.h"

#include <algorithm>
#include <vector>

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

}  // namespace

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
    if (text.starts_with("\xEF\xBB\xBF")) return problem_at(text, 0, "unexpected byte-order mark");
    const std::size_t nul = text.find('\0');
    const std::optional<std::size_t> deep = json_too_deep_at(text.substr(0, nul), max_depth);
    if (deep) return problem_at(text, *deep, "nesting deeper than " + std::to_string(max_depth) + " levels");
    if (nul != std::string_view::npos) return problem_at(text, nul, "unexpected NUL byte");
    return std::nullopt;
}

Result<nlohmann::json, JsonTextError> read_json(std::string_view text, std::size_t max_depth) {
    return read_json_unique(text, {}, max_depth);
}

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
        return true;
    };
    try {
        auto value = nlohmann::json::parse(text.begin(), text.end(), watch);
        if (!duplicate.empty())
            return fail(JsonTextError::from_string("duplicate field `" + duplicate + "`"));
        return value;
    } catch (const nlohmann::json::exception& e) {
        return fail(JsonTextError::from_str(e.what()));
    }
}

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
            return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace orvale
