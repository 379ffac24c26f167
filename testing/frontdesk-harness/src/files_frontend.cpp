/*
 * Hands over the linked frontend's own embedded table and serve-path prefix.
 */
#include "frontend/files.h"
#include "harness_files.h"

const frontdesk::EmbeddedFileMap* harness_embedded_files() { return &frontend::embedded_files(); }
std::string_view harness_serve_path_prefix() { return frontend::serve_path_prefix; }
