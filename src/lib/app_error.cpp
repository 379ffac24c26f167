#include "orvale_app/app_error.h"

#include "orvale/log.h"
#include "orvale/terminal_text.h"
#include "orvale_app/app_log.h"
#include "orvale_app/fatal_exit.h"

namespace orvale {

void log_fatal_report(const AnyError& error) {
    const auto& lg = app_log();
    // Error texts carry what peers, the command line and the environment gave (a node name, a
    // coordinator's failure text); their control characters are shown, not sent to the terminal.
    SPDLOG_LOGGER_ERROR(lg, "error: {}", escape_control_characters(error.to_text()));
    for (const AnyError* c = error.cause(); c; c = c->cause())
        SPDLOG_LOGGER_ERROR(lg, "caused by: {}", escape_control_characters(c->to_text()));
    if (const Backtrace* bt = error.backtrace()) SPDLOG_LOGGER_ERROR(lg, "backtrace: {}", bt->text());
}

void report_fatal_and_exit(const AnyError& error) {
    end_process_with_report([&] { log_fatal_report(error); });
}

void report_fatal_after_peer_and_exit(const AnyError& error) {
    end_process_after_peer([&] { log_fatal_report(error); });
}

}  // namespace orvale
