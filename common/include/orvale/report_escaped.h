// The completion handler of an event-loop task whose failure ends that task only: whatever
// escapes it is logged at error level and the loop goes on. (Tasks whose end must end the
// program report through their own handler instead.)
//     asio::co_spawn(io, serve(...), orvale::report_escaped(log, "HTTP accept task"));
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace orvale {

// Logs "<what> failed: <text>" for an escaping std::exception, "<what> failed" for anything
// else thrown; nothing when the task ended normally.
inline std::function<void(std::exception_ptr)> report_escaped(std::shared_ptr<spdlog::logger> logger,
                                                              std::string what) {
    return [logger = std::move(logger), what = std::move(what)](std::exception_ptr escaped) {
        if (!escaped) return;
        try {
            std::rethrow_exception(escaped);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(logger, "{} failed: {}", what, e.what());
        } catch (...) {
            SPDLOG_LOGGER_ERROR(logger, "{} failed", what);
        }
    };
}

}  // namespace orvale
