// Loading the .env file into the environment at start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvale {

// What happened to the .env file, for a debug record once logging is installed.
struct EnvFileOutcome {
    std::optional<std::filesystem::path> path;  // the file found, if any
    bool loaded = false;
    std::string note;  // why a found file was skipped
};

// Looks for ".env" in `start` and then in each parent up to the root, and loads the first one
// found: every "NAME=value" line (optionally after "export ") sets NAME unless the environment
// already has it. Blank lines, "#" lines and lines that do not parse are skipped silently. A file
// owned by another user, writable by group or others, not a regular file or over 1 MiB is
// skipped: a file planted in a shared parent directory must not set the program's settings.
EnvFileOutcome load_env_file(const std::filesystem::path& start);

// The assignments of a .env text, in order, without applying them.
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text);

}  // namespace orvale
