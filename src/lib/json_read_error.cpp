/*
 * Formats the quoted message as debug text with a constant zero position.
 */
#include "orvale_app/json_read_error.h"

#include "orvale/error.h"

namespace orvale {

std::string JsonReadError::to_debug_text() const {
    return "Error(" + debug_quote(message) + ", line: 0, column: 0)";
}

}  // namespace orvale
