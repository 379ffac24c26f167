// The application's own log target, "orvale".
#pragma once

#include "orvale/log.h"

namespace orvale {

inline const std::shared_ptr<spdlog::logger>& app_log() { return log::target<"orvale">(); }

}  // namespace orvale
