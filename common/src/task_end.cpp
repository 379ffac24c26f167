/*
 * Turns an exception pointer into text by rethrowing it and catching it by type, so what() is
 * added only for types derived from std::exception.
 */
#include "orvale/task_end.h"

namespace orvale {

std::optional<std::string> escaped_what(std::exception_ptr escaped) {
    try {
        // The pointer must not be null, as rethrow_exception requires.
        std::rethrow_exception(std::move(escaped));
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        // Nothing more is known of an exception of another type.
    }
    return std::nullopt;
}

std::string escaped_exception_text(std::string_view task, std::exception_ptr escaped) {
    std::string text = std::string(task) + " ended with an exception";
    if (auto what = escaped_what(std::move(escaped))) {
        text += ": ";
        text += *what;
    }
    return text;
}

}  // namespace orvale
