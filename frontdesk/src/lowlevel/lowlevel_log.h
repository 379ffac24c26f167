// The log target of the HTTP service and server, "frontdesk::lowlevel", defined once for every
// file that logs under it.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include "orvale/log.h"

namespace frontdesk::detail {

inline const std::shared_ptr<spdlog::logger>& lowlevel_log() {
    return orvale::log::target<"frontdesk::lowlevel">();
}

}  // namespace frontdesk::detail
