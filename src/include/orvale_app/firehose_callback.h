// Reading a live-view page's frame acknowledgement ("firehose_callback" arguments).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "grabline/frame.h"
#include "http_video_streaming/firehose.h"
#include "orvale/result.h"
#include "orvale_app/json_read_error.h"

namespace orvale {

using http_video_streaming::FirehoseCallback;
using http_video_streaming::FirehoseCallbackInner;

// An RFC 3339 date-time with "Z" or a numeric offset, as a UTC instant; none when malformed.
std::optional<grabline::DateTime> parse_rfc3339(std::string_view text);

// {"ck","fno","ts","name"} (other members ignored, "name" may be missing or null) or an array
// of exactly the four values in that order. "ck" and "fno" are whole numbers from 0 to 2^64-1;
// "ts" is RFC 3339 text. The error's message says what was wrong.
Result<FirehoseCallbackInner, JsonReadError> decode_firehose_callback_inner(const nlohmann::json& args);

}  // namespace orvale
