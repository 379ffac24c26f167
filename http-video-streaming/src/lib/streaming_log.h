// The log target of the live view, "http_video_streaming", defined once for every file that logs
// under it.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

#include "orvale/log.h"
#include "orvale/peer_log.h"

namespace http_video_streaming::detail {

inline const std::shared_ptr<spdlog::logger>& streaming_log() {
    return orvale::log::target<"http_video_streaming">();
}

// An acknowledgement for a connection the live view does not know: warned of for the first few
// from each `peer` (empty when unknown), the rest counted and summarised by `refusals`.
inline void refuse_unknown_key(orvale::RefusalLog& refusals, std::string_view peer) {
    if (refusals.admit(peer))
        SPDLOG_LOGGER_WARN(
            streaming_log(),
            "Got firehose_callback for non-existant connection key. Did connection disconnect?");
}

}  // namespace http_video_streaming::detail
