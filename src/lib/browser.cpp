/*
 * Opens a URL in a browser by running external commands in turn until one succeeds. The
 * colon-separated BROWSER text becomes a list of argument vectors; each is spawned with its own
 * clean signal and descriptor settings and waited for, and the first exit status 0 ends the
 * search. Otherwise the error of the last command tried is returned. The thread body logs the
 * outcome and passes no failure on. Waiting blocks the calling thread for as long as a command
 * runs.
 */
#include "orvale_app/browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "orvale/log.h"
#include "orvale_app/app_log.h"
#include "orvale_app/stop_signals.h"

extern char** environ;

namespace orvale {

namespace {

// Splits at blanks and tabs; runs of them yield no empty words. Quotes and backslashes have no
// special meaning, so an argument cannot contain a blank.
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

// What the browser starts with: only standard input, output and error (no listening socket,
// ROS socket, event descriptor or pipe of this program, which a browser that outlives the program
// would otherwise keep open), no blocked signals, and every signal at its default action except
// those that were already ignored when this program started.
class SpawnSetting {
public:
    SpawnSetting() {
        actions_made_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attr_made_ = ::posix_spawnattr_init(&attr_) == 0;
        // ok_ stays false here, and the two flags let the destructor release only what was
        // initialised.
        if (!actions_made_ || !attr_made_) return;
        sigset_t none;
        sigemptyset(&none);
        sigset_t to_default;
        sigfillset(&to_default);
        const sigset_t ignored = signals_ignored_at_start();
        // A signal left out of to_default keeps its inherited disposition, so one ignored at start
        // stays ignored in the browser.
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sigismember(&ignored, sig) == 1) sigdelset(&to_default, sig);
        }
        // The empty mask matters because a child inherits the blocked stop signals of the spawning
        // thread and would not react to SIGTERM. The two flags make the mask and the default set
        // take effect.
        ok_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
              ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
              ::posix_spawnattr_setsigdefault(&attr_, &to_default) == 0 &&
              ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnSetting() {
        if (actions_made_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attr_made_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetting(const SpawnSetting&) = delete;
    SpawnSetting& operator=(const SpawnSetting&) = delete;

    bool ok() const { return ok_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    bool actions_made_ = false;
    bool attr_made_ = false;
    bool ok_ = false;
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
};

// Runs one command line and waits for it; the error says why it failed.
AppResult<void> run_command(const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    // The pointers borrow from argv, which must stay unchanged until the spawn; the list must end
    // with a null pointer.
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    SpawnSetting setting;
    if (!setting.ok()) return fail(from_io_error(IoError::from_errno(ENOMEM)));
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, cargv[0], setting.actions(), setting.attr(), cargv.data(), environ);
    // posix_spawnp returns the error number itself and does not report through errno.
    if (rc != 0) return fail(from_io_error(IoError::from_errno(rc)));
    int status = 0;
    // A signal handler can interrupt the wait; retrying keeps the child from being left unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(from_io_error(IoError::from_errno(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    // Status 127 is the usual sign of a command that was not found, so it is reported like a
    // failed look-up.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return fail(from_io_error(IoError::from_errno(ENOENT)));
    return fail(from_io_error(IoError::custom(
        argv[0] + (WIFEXITED(status) ? " exited with status " + std::to_string(WEXITSTATUS(status))
                                     : std::string(" ended by a signal")))));
}

}  // namespace

// For example, "firefox:lynx %s" gives {firefox, url} and {lynx, url}. Empty entries are skipped,
// and the result always holds at least one command.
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
                // The search resumes behind the inserted URL, so a "%s" inside the URL is not
                // replaced again, which could loop forever. Replacing after the split keeps the
                // URL within one argument.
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
    // `last` is set here: the command list is never empty and each failed command stores its
    // error.
    return fail(std::move(*last));
}

void open_browser_thread_body(std::string url) {
    const auto& lg = app_log();
    std::printf("Opening browser at %s\n", url.c_str());
    // Flushed so that the line shows before the wait for the browser, even when standard output is
    // buffered.
    std::fflush(stdout);
    auto r = open_browser(url);
    if (!r) {
        SPDLOG_LOGGER_ERROR(lg, "Error opening brower: {}", r.error().to_text());
    } else {
        SPDLOG_LOGGER_TRACE(lg, "Browser opened");
    }
}

}  // namespace orvale
