// The log target of the live view, "http_video_streaming", defined once for every file that logs
// under it.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include "orvale/log.h"

namespace http_video_streaming::detail {

inline const std::shared_ptr<spdlog::logger>& streaming_log() {
    return orvale::log::target<"http_video_streaming">();
}

}  // namespace http_video_streaming::detail
