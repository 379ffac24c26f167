// JSON from the coordinator, read with a nesting limit: the reader never descends more than
// kMaxJsonDepth levels, and the parsed value is never deeper than that, so printing or copying
// it cannot recurse without bound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <orvale/json_read.h>
#include <orvale/result.h>

namespace image_tracker::roslink {

inline constexpr int kMaxJsonDepth = 64;

struct ParsedJson {
    nlohmann::json value;                // objects keep the last value of a repeated key
    std::vector<std::string> top_keys;   // keys of the top-level object in text order, repeats kept
};

// One JSON document with only JSON white space around it; the error is the reader's message.
orvale::Result<ParsedJson, std::string> read_json_limited(std::string_view text);

using orvale::describe_json_value;

}  // namespace image_tracker::roslink
