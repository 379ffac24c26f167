// JSON from the coordinator, read with a nesting limit: a text nested deeper than kMaxJsonDepth
// levels is refused before anything is built, so printing or copying a value cannot recurse
// without bound.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <orvale/json_read.h>
#include <orvale/result.h>

namespace image_tracker::roslink {

inline constexpr int kMaxJsonDepth = 64;

struct ParsedJson {
    nlohmann::json value;               // objects keep the last value of a repeated key
    std::vector<std::string> top_keys;  // keys of the top-level object in text order, repeats kept
};

// One JSON document with only JSON white space around it; the error is the reader's message.
orvale::Result<ParsedJson, std::string> read_json_limited(std::string_view text);

using orvale::describe_json_value;

}  // namespace image_tracker::roslink
