// Why a JSON value that was already parsed could not be read as one of the program's types.
#pragma once

#include <string>

#include "orvale/error.h"

namespace orvale {

// The reader's message. The value was parsed before it reached the reader, so the position is
// always line 0, column 0.
struct JsonReadError {
    std::string message;

    const std::string& to_text() const { return message; }
    // Error("<message>", line: 0, column: 0)
    std::string to_debug_text() const { return "Error(" + debug_quote(message) + ", line: 0, column: 0)"; }
};

}  // namespace orvale
