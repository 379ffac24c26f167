/*
 * Parses JSON text through the orvale reader and turns a failure there into this library's own
 * Error, keeping only its text.
 */
#include "lowlevel/json_read.h"

#include "orvale/json_read.h"

namespace frontdesk::detail {

orvale::Result<nlohmann::json, Error> parse_json(std::string_view text,
                                                 std::initializer_list<std::string_view> unique) {
    auto read = orvale::read_json_unique(text, unique);
    if (!read) return orvale::fail(Error::from_string(read.error().to_text()));
    return std::move(read).value();
}

}  // namespace frontdesk::detail
