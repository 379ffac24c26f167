#include "lowlevel/json_read.h"

#include <algorithm>
#include <vector>

namespace frontdesk::detail {

orvale::Result<nlohmann::json, std::string> parse_json(std::string_view text,
                                                       std::initializer_list<std::string_view> unique) {
    std::vector<std::string> seen;
    std::string duplicate;
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Keys at depth 1 are the members of the top-level object (an array has no keys).
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && duplicate.empty()) {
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
        if (!duplicate.empty()) return orvale::fail("duplicate field `" + duplicate + "`");
        return value;
    } catch (const nlohmann::json::exception& e) {
        return orvale::fail(std::string(e.what()));
    }
}

std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean `" + v.dump() + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case nlohmann::json::value_t::string: return "string " + v.dump();
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace frontdesk::detail
