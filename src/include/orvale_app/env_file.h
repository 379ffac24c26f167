// Loading the .env file into the environment at start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvale {

// What happened to the .env file, for the log once logging is installed.
struct EnvFileOutcome {
    std::optional<std::filesystem::path> path;  // the file found, if any
    bool loaded = false;
    std::string note;          // why a found file was skipped
    bool not_regular = false;  // skipped because it is not a regular file
};

// Looks for ".env" in `start` and then in each parent up to the root, and loads the first one
// found: every "NAME=value" line (optionally after "export ") sets NAME unless the environment
// already has it. Blank lines, "#" lines and lines that do not parse are skipped silently. A file
// owned by another user, writable by group or others, not a regular file or over 1 MiB is
// skipped: a file planted in a shared parent directory must not set the program's settings.
EnvFileOutcome load_env_file(const std::filesystem::path& start);

// As load_env_file, with `owner` in place of the effective user as the owner the file must have.
EnvFileOutcome load_env_file(const std::filesystem::path& start, uid_t owner);

// Logs why a found .env file was skipped. A file refused for its owner, its permissions, its size
// or a failed examination is a warning naming the file and the reason, since the settings the
// user put there are not in force; a directory or other non-regular file named ".env" (such as a
// Python virtual environment) is only a debug record.
void log_env_file_outcome(const EnvFileOutcome& outcome);

// The assignments of a .env text, in order, without applying them.
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text);

}  // namespace orvale
