// Reading JSON texts from outside: nesting limited, NUL bytes and a byte-order mark refused, and
// a top-level object that must not name certain members twice (the library's reader would
// silently keep the last one).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frontdesk/error.h"
#include "orvale/json_read.h"
#include "orvale/result.h"

namespace frontdesk::detail {

// Parses one JSON value, optionally surrounded by whitespace, nested at most 64 levels deep.
// Fails with the reader's description (kind, line and column), or "duplicate field `<name>`"
// when the top-level object has one of `unique` twice.
orvale::Result<nlohmann::json, Error> parse_json(std::string_view text,
                                                 std::initializer_list<std::string_view> unique);

using orvale::describe_json_value;

}  // namespace frontdesk::detail
