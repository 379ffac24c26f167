#include "orvale_app/browser.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "orvale/log.h"

extern char** environ;

namespace orvale {

namespace {

std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Runs one command line and waits for it; the error says why it failed.
AppResult<void> run_command(const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
    if (rc != 0) return fail(from_io_error(IoError::from_errno(rc)));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(from_io_error(IoError::from_errno(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return fail(from_io_error(IoError::from_errno(ENOENT)));
    return fail(from_io_error(IoError::custom(
        argv[0] + (WIFEXITED(status) ? " exited with status " + std::to_string(WEXITSTATUS(status))
                                     : std::string(" ended by a signal")))));
}

}  // namespace

std::vector<std::vector<std::string>> browser_commands(const char* browser_env, const std::string& url) {
    std::vector<std::vector<std::string>> out;
    if (browser_env) {
        std::string env(browser_env);
        std::size_t start = 0;
        while (start <= env.size()) {
            std::size_t end = env.find(':', start);
            if (end == std::string::npos) end = env.size();
            auto words = split_words(env.substr(start, end - start));
            start = end + 1;
            if (words.empty()) continue;
            bool replaced = false;
            for (auto& w : words) {
                for (std::size_t p = w.find("%s"); p != std::string::npos; p = w.find("%s", p + url.size())) {
                    w.replace(p, 2, url);
                    replaced = true;
                }
            }
            if (!replaced) words.push_back(url);
            out.push_back(std::move(words));
        }
    }
    // The desktop's default browser, when BROWSER names none.
    if (out.empty()) out.push_back({"xdg-open", url});
    return out;
}

AppResult<void> open_browser(const std::string& url) {
    std::optional<Error> last;
    for (const auto& argv : browser_commands(std::getenv("BROWSER"), url)) {
        auto r = run_command(argv);
        if (r) return {};
        last.emplace(std::move(r).error());
    }
    return fail(std::move(*last));
}

void open_browser_thread_body(std::string url) {
    static const auto lg = log::logger("orvale");
    std::printf("Opening browser at %s\n", url.c_str());
    std::fflush(stdout);
    auto r = open_browser(url);
    if (!r) {
        SPDLOG_LOGGER_ERROR(lg, "Error opening brower: {}", r.error().to_text());
    } else {
        SPDLOG_LOGGER_TRACE(lg, "Browser opened");
    }
}

}  // namespace orvale
