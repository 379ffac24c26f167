#include "orvale/json_read.h"

#include <algorithm>
#include <vector>

namespace orvale {

namespace {

std::string problem_at(std::size_t line, std::size_t column, std::string_view what) {
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
           std::string(what);
}

}  // namespace

std::optional<std::string> json_text_problem(std::string_view text, std::size_t max_depth) {
    if (text.starts_with("\xEF\xBB\xBF")) return problem_at(1, 1, "unexpected byte-order mark");
    std::size_t line = 1;
    std::size_t column = 0;
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        ++column;
        if (c == '\0') return problem_at(line, column, "unexpected NUL byte");
        if (c == '\n') {
            ++line;
            column = 0;
        }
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
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth)
                    return problem_at(line, column, "nesting deeper than " + std::to_string(max_depth) + " levels");
                break;
            case ']':
            case '}':
                // An unbalanced closing bracket is the library's error to report.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return std::nullopt;
}

Result<nlohmann::json, std::string> read_json(std::string_view text, std::size_t max_depth) {
    return read_json_unique(text, {}, max_depth);
}

Result<nlohmann::json, std::string> read_json_unique(std::string_view text,
                                                     std::initializer_list<std::string_view> unique,
                                                     std::size_t max_depth) {
    if (auto problem = json_text_problem(text, max_depth)) return fail(std::move(*problem));
    std::vector<std::string> seen;
    std::string duplicate;
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Keys at depth 1 are the members of the top-level object (an array has no keys).
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && duplicate.empty() && unique.size() > 0) {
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
        if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
        return value;
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string(e.what()));
    }
}

std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean `" + v.dump() + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case nlohmann::json::value_t::string:
            return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace orvale
