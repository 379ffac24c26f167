// The realtime datagram: the points of one frame for the coordinator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "image_tracker/error.h"
#include "lib/detect.h"

namespace image_tracker {

inline constexpr std::size_t kDatagramHeaderLen = 58;
inline constexpr std::size_t kDatagramPointLen = 58;
// The name field holds at most this many bytes.
inline constexpr std::size_t kDatagramMaxNameLen = 29;

// Whether the datagram can carry points for this binning factor (absent, 1 or 2).
bool datagram_supports_bins(std::optional<std::uint8_t> bins);

// Writes the datagram into `out` (replacing what it held; its capacity is reused):
// InputTooLong for a name of 30 bytes or more, Msg "not yet implemented" for a binning factor
// other than 1 or 2 when there is a point. All numbers little-endian.
Result<void> build_datagram(std::vector<std::uint8_t>& out, std::string_view cam_name, double timestamp,
                            std::uint64_t frame_number, std::span<const Detection> points,
                            std::optional<std::uint8_t> bins);

}  // namespace image_tracker
