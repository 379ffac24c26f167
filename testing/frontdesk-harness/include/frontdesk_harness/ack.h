// Reading a page's frame acknowledgement ("firehose_callback" arguments), as the application's
// callback handler does, so that the harness can pace the video stream like the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "grabline/frame.h"
#include "http_video_streaming/firehose.h"
#include "orvale/result.h"

namespace frontdesk_harness {

// An RFC 3339 date-time with "Z" or a numeric offset, as a UTC instant; none when malformed.
std::optional<grabline::DateTime> parse_rfc3339(std::string_view text);

// {"ck","fno","ts","name"} (other members ignored, "name" may be missing or null) or an array
// of the four values in that order. The error text says what was wrong.
orvale::Result<http_video_streaming::FirehoseCallbackInner, std::string> decode_firehose_callback_inner(
    const nlohmann::json& args);

}  // namespace frontdesk_harness
