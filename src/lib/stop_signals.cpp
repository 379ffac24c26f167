#include "orvale_app/stop_signals.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "orvale/log.h"
#include "orvale/thread_end.h"
#include "orvale_app/app_error.h"
#include "orvale_app/app_log.h"
#include "orvale_app/fatal_exit.h"

namespace orvale {

namespace {

// The signals that end the program after its open files are finished: Ctrl-C, a polite kill, and
// the end of the terminal or ssh session it runs in.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::mutex ignored_mutex;
sigset_t ignored_at_start_set = [] {
    sigset_t s;
    sigemptyset(&s);
    return s;
}();

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal";
    }
}

[[noreturn]] void wait_for_stop_signal(sigset_t set) {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    // From here a second signal is no longer waited for: its default action ends the process at
    // once (this is the one thread that does not block it). A library may have set a handler of
    // its own meanwhile; the default action replaces it.
    for (int s : kStopSignals) {
        if (sigismember(&set, s) == 1) ::signal(s, SIG_DFL);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // A failure that is already ending the process finishes the files itself.
    if (!claim_process_end()) wait_for_process_end();
    const auto& lg = app_log();
    SPDLOG_LOGGER_INFO(lg, "{} received: finishing the open files", signal_name(sig));
    run_exit_finishers();
    flush_logs();
    ::raise(sig);
    std::_Exit(128 + sig);
}

}  // namespace

void install_stop_signal_handling() {
    sigset_t ignored;
    sigemptyset(&ignored);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
            sigaddset(&ignored, sig);
    }
    {
        std::lock_guard lock(ignored_mutex);
        ignored_at_start_set = ignored;
    }

    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : kStopSignals) {
        if (!sigismember(&ignored, sig)) sigaddset(&stop, sig);
    }
    if (sigisemptyset(&stop)) return;
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &stop, &before);
    try {
        std::thread(ending_on_exception("stop-signal waiter", [stop] {
            wait_for_stop_signal(stop);
        })).detach();
    } catch (const std::system_error&) {
        // Without the waiting thread the signals keep their default action.
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

sigset_t signals_ignored_at_start() {
    std::lock_guard lock(ignored_mutex);
    return ignored_at_start_set;
}

}  // namespace orvale
