// The browser page's files, built from frontend/src and stored gzip-compressed in the
// program, for FrontdeskConfig::embedded_files.
#pragma once

#include <span>
#include <string_view>

#include "frontdesk/embedded.h"

namespace frontend {

// Key prefix of every embedded file, for FrontdeskConfig::serve_path_prefix.
inline constexpr std::string_view serve_path_prefix = "frontend/build/";

// The table of files, looked up by a perfect hash (constant time, no allocation).
const frontdesk::EmbeddedFileMap& embedded_files();

// Every entry of the table, sorted by key.
std::span<const frontdesk::EmbeddedFile> embedded_file_list();

}  // namespace frontend
