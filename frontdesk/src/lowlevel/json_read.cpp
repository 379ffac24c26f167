#include "lowlevel/json_read.h"

#include "orvale/json_read.h"

namespace frontdesk::detail {

orvale::Result<nlohmann::json, std::string> parse_json(std::string_view text,
                                                       std::initializer_list<std::string_view> unique) {
    return orvale::read_json_unique(text, unique);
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
