// Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal or ssh session closed), the usual ways to
// stop the program: the open output files are finished (a recording's frame count written, the
// CSV file closed), then the process ends by the signal's default action, so that its parent sees
// the signal. A second such signal during the finishing ends the process at once. A signal that
// was ignored when the program started (a background job's SIGINT, SIGHUP under nohup) stays
// ignored.
#pragma once

#include <signal.h>

namespace orvale {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread started from it later)
// and starts the thread that waits for them. Call first in main, before any thread is started.
// Also notes which signals were ignored at start (signals_ignored_at_start).
void install_stop_signal_handling();

// The signals whose disposition was "ignore" when install_stop_signal_handling ran; empty before.
sigset_t signals_ignored_at_start();

}  // namespace orvale
