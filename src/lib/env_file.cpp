#include "orvale/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvale {

namespace {

constexpr std::size_t kMaxEnvFileBytes = 1 << 20;

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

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
            if (q == '"' && c == '\\' && i + 1 < v.size()) {
                char n = v[++i];
                out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
                continue;
            }
            out.push_back(c);
        }
        if (i >= v.size()) return std::nullopt;
        std::string_view rest = trim(v.substr(i + 1));
        if (!rest.empty() && rest.front() != '#') return std::nullopt;
        return out;
    }
    if (auto hash = v.find(" #"); hash != std::string_view::npos) v = trim(v.substr(0, hash));
    return std::string(v);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim(line.substr(0, eq));
        if (name.empty() || !name_start(name.front())) continue;
        bool ok = true;
        for (char c : name) ok = ok && name_char(c);
        if (!ok) continue;
        auto value = parse_value(line.substr(eq + 1));
        if (!value || value->find('\0') != std::string::npos) continue;
        out.emplace_back(std::string(name), std::move(*value));
    }
    return out;
}

EnvFileOutcome load_env_file(const std::filesystem::path& start) {
    EnvFileOutcome outcome;
    std::filesystem::path dir = start;
    for (;;) {
        std::filesystem::path candidate = dir / ".env";
        const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            outcome.path = candidate;
            struct stat st {};
            std::string note;
            if (::fstat(fd, &st) != 0) {
                note = "cannot be examined";
            } else if (!S_ISREG(st.st_mode)) {
                note = "is not a regular file";
            } else if (st.st_uid != ::geteuid()) {
                note = "is owned by another user";
            } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                note = "is writable by group or others";
            } else if (static_cast<std::size_t>(st.st_size) > kMaxEnvFileBytes) {
                note = "is larger than 1 MiB";
            }
            std::string text;
            if (note.empty()) {
                text.resize(static_cast<std::size_t>(st.st_size));
                std::size_t got = 0;
                while (got < text.size()) {
                    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                text.resize(got);
            }
            ::close(fd);
            if (!note.empty()) {
                outcome.note = note;
                return outcome;
            }
            for (const auto& [name, value] : parse_env_text(text)) ::setenv(name.c_str(), value.c_str(), 0);
            outcome.loaded = true;
            return outcome;
        }
        if (!dir.has_parent_path() || dir.parent_path() == dir) return outcome;
        dir = dir.parent_path();
    }
}

}  // namespace orvale
