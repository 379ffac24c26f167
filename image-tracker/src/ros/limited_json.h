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

#include "image_tracker/error.h"

namespace image_tracker::roslink {

inline constexpr int kMaxJsonDepth = 64;

struct ParsedJson {
    nlohmann::json value;               // objects keep the last value of a repeated key
    std::vector<std::string> top_keys;  // keys of the top-level object in text order, repeats kept
};

// One JSON document with only JSON white space around it; a refusal is a JsonError with the
// reader's message.
Result<ParsedJson> read_json_limited(std::string_view text);

// A JsonError with the given text.
ImageTrackerError json_error(std::string text);

using orvale::describe_json_value;

}  // namespace image_tracker::roslink
