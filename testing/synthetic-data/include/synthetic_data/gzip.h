// Gzip members made up for embedded file tables in tests and benchmarks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace synthetic_data {

// A gzip member of `text`, at the highest compression level.
std::vector<std::uint8_t> gzip_bytes(std::string_view text);

}  // namespace synthetic_data
