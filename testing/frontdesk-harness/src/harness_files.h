// The embedded frontend the harness serves: the program's own page when the harness is linked
// with it, else an empty table.
#pragma once

#include <string_view>

#include "frontdesk/embedded.h"

const frontdesk::EmbeddedFileMap* harness_embedded_files();
std::string_view harness_serve_path_prefix();
