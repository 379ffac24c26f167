// The application's error type, orvale::Error: one kind (tags 0 to 13, in this order), an
// optional chained cause and a call stack captured when ORVALE_BACKTRACE is on. Errors of the
// other components convert into it with their cause and call stack moved over unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "frontdesk/error.h"
#include "grabline/error.h"
#include "image_tracker/error.h"
#include "orvale/error.h"

namespace http_video_streaming {
struct FirehoseFrame;
}

namespace orvale {

namespace app_kind {

// A frontdesk error's kind; displays as that kind does.
struct FrontdeskError {
    static constexpr std::string_view name = "FrontdeskError";
    frontdesk::Error::Kind kind;
    std::string text() const { return variant_kind_text(kind); }
    std::string description() const { return variant_kind_description(kind); }
    std::string debug_payload() const { return variant_kind_debug(kind); }
};

// A camera interface error's kind.
struct GrablineError {
    static constexpr std::string_view name = "GrablineError";
    grabline::Error::Kind kind;
    std::string text() const { return variant_kind_text(kind); }
    std::string description() const { return variant_kind_description(kind); }
    std::string debug_payload() const { return variant_kind_debug(kind); }
};

// A tracker error's kind.
struct ImageTracker {
    static constexpr std::string_view name = "ImageTracker";
    image_tracker::ImageTrackerError::Kind kind;
    std::string text() const { return variant_kind_text(kind); }
    std::string description() const { return variant_kind_description(kind); }
    std::string debug_payload() const { return variant_kind_debug(kind); }
};

// A text that held a NUL byte, and where.
struct NulError {
    static constexpr std::string_view name = "NulError";
    std::size_t position = 0;
    std::string text() const {
        return "nul byte found in provided data at position: " + std::to_string(position);
    }
    std::string description() const { return "nul byte found in data"; }
    std::string debug_payload() const { return "NulError(" + std::to_string(position) + ")"; }
};

// A JSON reader's or writer's failure; line and column where the reader knows them.
struct JsonError {
    static constexpr std::string_view name = "JsonError";
    std::string message;
    std::optional<std::size_t> line;
    std::optional<std::size_t> column;
    std::string text() const {
        if (line && column)
            return message + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
        return message;
    }
    std::string description() const { return message; }
    std::string debug_payload() const {
        return "Error(" + debug_quote(message) + ", line: " + std::to_string(line.value_or(0)) +
               ", column: " + std::to_string(column.value_or(0)) + ")";
    }
};

// The frame channel refused a frame without waiting: full, or its receiver is gone. The
// refused frame is kept (shared, so that copies of the error stay cheap).
struct MpscTrySendFrameError {
    static constexpr std::string_view name = "MpscTrySendFrameError";
    bool full = false;
    std::shared_ptr<const http_video_streaming::FirehoseFrame> frame;
    std::string text() const { return full ? "sending on a full channel" : "sending on a closed channel"; }
    std::string description() const { return text(); }
    std::string debug_payload() const { return full ? "Full(..)" : "Disconnected(..)"; }
};

// A failure of the .env loader.
struct EnvFileError {
    static constexpr std::string_view name = "EnvFileError";
    std::string message;
    std::string text() const { return message; }
    std::string description() const { return message; }
    std::string debug_payload() const { return debug_quote(message); }
};

// Installing the terminal logger failed.
struct LoggerSetupError {
    static constexpr std::string_view name = "LoggerSetupError";
    std::string text() const {
        return "attempted to set a logger after the logging system was already initialized";
    }
    std::string description() const { return text(); }
};

// A refusal of the program itself, such as the default secret on a reachable address.
struct OrvaleError {
    static constexpr std::string_view name = "OrvaleError";
    std::string message;
    std::string text() const { return "OrvaleError: " + message; }
    std::string description() const { return "OrvaleError"; }
    std::string debug_payload() const { return debug_quote(message); }
};

}  // namespace app_kind

struct AppErrorTag {};
using Error = BasicError<AppErrorTag, Msg, app_kind::FrontdeskError, app_kind::GrablineError,
                         app_kind::ImageTracker, ParseIntError, IoError, app_kind::NulError, Utf8Error,
                         RecvError, app_kind::JsonError, app_kind::MpscTrySendFrameError,
                         app_kind::EnvFileError, app_kind::LoggerSetupError, app_kind::OrvaleError>;
using ErrorKind = Error::Kind;

template <class T>
using AppResult = Result<T, Error>;

// Conversions of the other components' errors: the kind is wrapped, cause and call stack move
// over, nothing new is captured.
inline Error from_frontdesk_error(frontdesk::Error e) {
    return Error::wrap<app_kind::FrontdeskError>(std::move(e));
}
inline Error from_grabline_error(grabline::Error e) {
    return Error::wrap<app_kind::GrablineError>(std::move(e));
}
inline Error from_tracker_error(image_tracker::ImageTrackerError e) {
    return Error::wrap<app_kind::ImageTracker>(std::move(e));
}
inline Error from_parse_int_error(ParseIntError e) { return Error::from_kind(e); }
inline Error from_io_error(IoError e) { return Error::from_kind(std::move(e)); }
inline Error from_logger_setup_error() { return Error::from_kind(app_kind::LoggerSetupError{}); }
inline Error orvale_error(std::string message) {
    return Error::from_kind(app_kind::OrvaleError{std::move(message)});
}

// The logged report with which a worker thread ends the process: "error: <text>", one
// "caused by: <text>" per cause and "backtrace: <trace>" when one was captured, each an
// error-level record under the target "orvale"; control characters in the texts are escaped
// (escape_control_characters). Only the first failure of a run reports: when
// another thread has already claimed the end (fatal_exit.h), this one waits for it silently.
// Otherwise the open output files are finished, the logs flushed and the process leaves with
// status 1 through _Exit, so that no static destructor runs under threads that are still
// running.
[[noreturn]] void report_fatal_and_exit(const AnyError& error);

// The same for a failure that is only the result of another part of the program having ended
// (a channel found closed): that part's own report is given time to come first, and when it does
// this one reports nothing.
[[noreturn]] void report_fatal_after_peer_and_exit(const AnyError& error);

// The same report, without ending the process (tests read it).
void log_fatal_report(const AnyError& error);

}  // namespace orvale
