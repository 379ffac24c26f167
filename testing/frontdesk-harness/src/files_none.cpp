/*
 * Gives no file table, so start_service serves its empty list.
 */
#include "harness_files.h"

const frontdesk::EmbeddedFileMap* harness_embedded_files() { return nullptr; }
std::string_view harness_serve_path_prefix() { return "build/"; }
