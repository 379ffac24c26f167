// The harness's control language: JSON that sets state fields and describes synthetic frames.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "frontdesk_harness/harness.h"
#include "http_video_streaming/frame.h"
#include "orvale/result.h"
#include "orvale_app/server_state.h"

namespace frontdesk_harness {

// The next command line of `in` (standard input, which the test writes), without its line break;
// none at the end of the input. A last line that the input ends inside, without its line break,
// is a command the writer did not finish, and is not taken.
std::optional<std::string> next_command(std::istream& in);

// Sets the members given in `fields` (any of the state event's members, in the same JSON
// forms; the members of "gain", "exposure_time" and "last_set_exp_config" may be given in
// part; "measured_fps" null means NaN). Nothing is changed when any member is refused.
orvale::Result<void, Error> apply_state_json(orvale::ServerState& state, const nlohmann::json& fields);

// A frame from {"width","height","fno","points":[[x,y],...],"valid":null|"Everything"|
// {"Circle":{"center_x","center_y","radius"}},"name":null|text}; every member optional
// (size from the state, fno `next_fno`).
orvale::Result<http_video_streaming::FirehoseFrame, Error> frame_from_json(const nlohmann::json& spec,
                                                                           std::uint32_t width,
                                                                           std::uint32_t height,
                                                                           std::uint64_t next_fno);

}  // namespace frontdesk_harness
