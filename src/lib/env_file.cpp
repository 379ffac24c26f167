/*
 * Finds the nearest ".env" file at or above a start directory, checks that it may be used, and
 * puts its NAME=value lines into the process environment. The checks and the read go through one
 * open descriptor, so the file that was checked is the file that is read, even if its name is
 * given to another meanwhile. A refusal comes back in the outcome instead of being logged, so
 * loading can run before the logger is set up; log_env_file_outcome reports it afterwards.
 */
#include "orvale_app/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "orvale/error.h"
#include "orvale/log.h"
#include "orvale/unique_fd.h"
#include "orvale_app/app_log.h"

namespace orvale {

namespace {

constexpr std::size_t kMaxEnvFileBytes = 1 << 20;
// Serves as message and as marker: load_env_file compares the note with this text to set
// not_regular.
constexpr std::string_view kNotRegular = "is not a regular file";

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// A carriage return is dropped only at the end, which lets files with CRLF line ends parse like
// others.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The value after "=": quoted ('...' as is, "..." with backslash escapes) or bare (trimmed, up
// to a " #" comment). None when a quote is not closed or text follows the closing quote.
std::optional<std::string> parse_value(std::string_view v) {
    v = trim(v);
    if (v.empty()) return std::string();
    if (v.front() == '\'' || v.front() == '"') {
        const char q = v.front();
        std::string out;
        std::size_t i = 1;
        for (; i < v.size(); ++i) {
            char c = v[i];
            if (c == q) break;
            // An escaped quote does not close the value, and an unknown escape yields the
            // character itself: \n gives a newline, \x gives x. A backslash that ends the text is
            // no escape.
            if (q == '"' && c == '\\' && i + 1 < v.size()) {
                char n = v[++i];
                out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
                continue;
            }
            out.push_back(c);
        }
        // The loop ran off the end, so no closing quote was found.
        if (i >= v.size()) return std::nullopt;
        std::string_view rest = trim(v.substr(i + 1));
        if (!rest.empty() && rest.front() != '#') return std::nullopt;
        return out;
    }
    // The space is part of the marker: a#b stays whole, while a #b gives a.
    if (auto hash = v.find(" #"); hash != std::string_view::npos) v = trim(v.substr(0, hash));
    return std::string(v);
}

// The .env file nearest to the start directory, open for reading.
struct FoundEnvFile {
    std::filesystem::path path;
    UniqueFd fd;
};

// Opens ".env" in `start`, else in each parent up to the root; none when no directory has one
// that opens.
std::optional<FoundEnvFile> open_nearest_env_file(const std::filesystem::path& start) {
    std::filesystem::path dir = start;
    for (;;) {
        std::filesystem::path candidate = dir / ".env";
        // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; refusal() turns
        // such a file down afterwards.
        UniqueFd fd(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (fd.is_valid()) return FoundEnvFile{std::move(candidate), std::move(fd)};
        // The root is its own parent, and a relative path ends at its first component; without
        // both tests the walk would not end.
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

// Why the open file must not set the program's settings, or empty when it may; `size` receives
// its size then.
std::string refusal(int fd, uid_t owner, std::size_t& size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "cannot be examined";
    if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);
    if (st.st_uid != owner) return "is owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by group or others";
    if (static_cast<std::size_t>(st.st_size) > kMaxEnvFileBytes) return "is larger than 1 MiB";
    size = static_cast<std::size_t>(st.st_size);
    return {};
}

// At most `size` bytes from the start of the file; a failed read ends the text where it stopped.
std::string read_up_to(int fd, std::size_t size) {
    // The size comes from the earlier fstat: a file that has grown since is read only up to it,
    // and one that has shrunk gives a shorter text.
    std::string text(size, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        // Moves past the line before any of the skips below, since each "continue" relies on the
        // text having advanced.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
        // The first "=" splits the line, so A=b=c gives A the value b=c.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim(line.substr(0, eq));
        if (name.empty() || !name_start(name.front())) continue;
        bool ok = true;
        for (char c : name) ok = ok && name_char(c);
        if (!ok) continue;
        auto value = parse_value(line.substr(eq + 1));
        // setenv takes C strings, so a NUL would silently cut the value short. Like other
        // malformed lines, this one is skipped alone and the rest still count.
        if (!value || value->find('\0') != std::string::npos) continue;
        out.emplace_back(std::string(name), std::move(*value));
    }
    return out;
}

EnvFileOutcome load_env_file(const std::filesystem::path& start) { return load_env_file(start, ::geteuid()); }

EnvFileOutcome load_env_file(const std::filesystem::path& start, uid_t owner) {
    EnvFileOutcome outcome;
    std::optional<FoundEnvFile> found = open_nearest_env_file(start);
    if (!found) return outcome;
    outcome.path = std::move(found->path);
    std::size_t size = 0;
    outcome.note = refusal(found->fd.get(), owner, size);
    if (!outcome.note.empty()) {
        outcome.not_regular = outcome.note == kNotRegular;
        return outcome;
    }
    const std::string text = read_up_to(found->fd.get(), size);
    found->fd.reset();
    // The last argument 0 keeps variables that are already set, so the real environment wins over
    // the file, and of two lines for one name the first wins. No other thread may be using the
    // environment during this loop.
    for (const auto& [name, value] : parse_env_text(text)) ::setenv(name.c_str(), value.c_str(), 0);
    outcome.loaded = true;
    return outcome;
}

void log_env_file_outcome(const EnvFileOutcome& outcome) {
    if (!outcome.path || outcome.loaded) return;
    const auto& lg = app_log();
    const std::string path = debug_quote(outcome.path->native());
    // Something like a directory named .env is no sign of a mistake, so it is reported at debug
    // level only; the other refusals warn that settings were left out.
    if (outcome.not_regular) {
        SPDLOG_LOGGER_DEBUG(lg, "skipping {}: it {}", path, outcome.note);
    } else {
        SPDLOG_LOGGER_WARN(lg, "skipping {}: it {}; its settings are not used", path, outcome.note);
    }
}

}  // namespace orvale
