/*
 * Renders an HttpError as text: a short form for messages, where an empty context also drops its
 * ": " separator, and a one-line debug form that quotes its strings.
 */
#include "frontdesk/error.h"

namespace frontdesk {

std::string HttpError::text() const {
    std::string out = context;
    if (!out.empty()) out += ": ";
    out += code.message();
    return out;
}

std::string HttpError::debug_payload() const {
    return "HttpError { context: " + orvale::debug_quote(context) +
           ", code: " + std::to_string(code.value()) +
           ", category: " + orvale::debug_quote(code.category().name()) +
           ", message: " + orvale::debug_quote(code.message()) + " }";
}

}  // namespace frontdesk
