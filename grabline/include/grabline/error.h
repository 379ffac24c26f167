// The camera interface's error type.
#pragma once

#include <string>
#include <string_view>

#include "orvale/error.h"
#include "orvale/result.h"

namespace grabline {

// The logger could not be installed.
struct LoggerSetupError {
    static constexpr std::string_view name = "LoggerSetupError";
    std::string message;
    std::string text() const { return message; }
    std::string description() const { return message; }
    std::string debug_payload() const { return orvale::debug_quote(message); }
};

// A failure of one frame only: the caller skips that frame and goes on.
struct SingleFrameError {
    static constexpr std::string_view name = "SingleFrameError";
};

// A frame dropped where it would have been copied: the image storage kept for frames is all in
// use (ImageBufferPool::try_take found none). The caller counts it and goes on.
struct FrameStorageFull {
    static constexpr std::string_view name = "FrameStorageFull";
};

// A failure reported by a camera back-end in its own words.
struct GrablineError {
    static constexpr std::string_view name = "GrablineError";
    std::string message;
    std::string text() const { return "GrablineError: " + message; }
    std::string description() const { return "GrablineError"; }
    std::string debug_payload() const { return orvale::debug_quote(message); }
};

// No frame came within the time asked for.
struct Timeout {
    static constexpr std::string_view name = "Timeout";
};

struct ErrorTag {};
using Error =
    orvale::BasicError<ErrorTag, orvale::Msg, orvale::IoError, LoggerSetupError, orvale::Utf8Error,
                       orvale::RecvError, SingleFrameError, GrablineError, Timeout, FrameStorageFull>;
using ErrorKind = Error::Kind;

template <class T>
using Result = orvale::Result<T, Error>;

}  // namespace grabline
