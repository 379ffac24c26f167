#include "lowlevel/json_read.h"

#include "orvale/json_read.h"

namespace frontdesk::detail {

orvale::Result<nlohmann::json, std::string> parse_json(std::string_view text,
                                                       std::initializer_list<std::string_view> unique) {
    return orvale::read_json_unique(text, unique);
}

}  // namespace frontdesk::detail
