// The error value of frontdesk: a kind (free text, or a failure of the HTTP server layer), an
// optional chained cause and a call stack captured when the backtrace switch is on.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "orvale/error.h"

namespace frontdesk {

// A failure of the HTTP server layer (binding, accepting, reading or writing a connection).
struct HttpError {
    static constexpr std::string_view name = "HttpError";
    std::error_code code;
    std::string context;  // what was being done, such as "bind 127.0.0.1:3440"

    std::string text() const;
    std::string description() const { return text(); }
    std::string debug_payload() const;
};

struct ErrorTag {};
using Error = orvale::BasicError<ErrorTag, orvale::Msg, HttpError>;
using ErrorKind = Error::Kind;

}  // namespace frontdesk
