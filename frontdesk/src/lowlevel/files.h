// Serving the embedded frontend files: from a request path to a table key, and the stored
// gzip member back to the file's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace frontdesk::detail {

// The file's path inside the frontend directory for a request path, or none when the path
// must be answered 404 without a lookup (it does not begin with "/", or its first segment is
// ".."). Leading and trailing empty or "." segments are dropped; inner segments are kept as
// they are, so "/a/../b" stays a (missing) key rather than reaching another file.
std::optional<std::string> relative_file_path(std::string_view path);

// Inflates exactly one complete gzip member; none when the bytes are not one.
std::optional<std::string> gunzip(std::span<const std::uint8_t> member);

}  // namespace frontdesk::detail
