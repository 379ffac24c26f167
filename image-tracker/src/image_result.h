// Helpers shared by the tracker's sources.
#pragma once

#include <type_traits>

#include <imageops/image.h>
#include <orvale/log.h>

#include "image_tracker/error.h"

namespace image_tracker {

// An image-layer result as the tracker's: its error wrapped as the ImageOpsError kind.
template <class T>
Result<T> img(imageops::Result<T> r) {
    if (!r) return orvale::fail(from_imageops(std::move(r).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

// The tracker's log target.
inline const std::shared_ptr<spdlog::logger>& tracker_log() { return orvale::log::target<"image_tracker">(); }

}  // namespace image_tracker
