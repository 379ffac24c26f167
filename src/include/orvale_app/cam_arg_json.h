// Camera commands from their JSON form (the "to_camera" callback's args), and the printed form
// of a command that the log lines use.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "image_tracker/cam_arg.h"
#include "orvale/json_read_error.h"
#include "orvale/result.h"

namespace orvale {

using image_tracker::CamArg;

// Why a JSON value is not a camera command: one of the reader's three messages ("invalid type:
// ...", "invalid value: ...", "unknown variant ...").
using CamArgJsonError = JsonReadError;

// Reads a command: the bare string "DoQuit", or an object with one member whose key is the
// command's name and whose value its payload. Nothing is logged.
Result<CamArg, CamArgJsonError> cam_arg_from_json(nlohmann::json value);

// Parses `text` as one JSON value (read_json: nesting limited to 64 levels, no NUL byte, no
// byte-order mark) and reads it as a command. Text that is not JSON gives the parser's
// description as the message.
Result<CamArg, CamArgJsonError> cam_arg_from_json_text(std::string_view text);

// SetGainAuto(Once), SetGain(12), CamArgSetExpConfig("a\nb"), DoQuit, ...
std::string cam_arg_debug_text(const CamArg& command);

// A double in its shortest decimal digits, never with an exponent, without a decimal point when
// whole; -0 for negative zero; NaN, inf, -inf.
std::string plain_decimal(double value);

}  // namespace orvale
