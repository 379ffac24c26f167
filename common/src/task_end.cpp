#include "orvale/task_end.h"

namespace orvale {

std::string escaped_exception_text(std::string_view task, std::exception_ptr escaped) {
    std::string text = std::string(task) + " ended with an exception";
    try {
        std::rethrow_exception(std::move(escaped));
    } catch (const std::exception& e) {
        text += ": ";
        text += e.what();
    } catch (...) {
        // Nothing more is known of an exception of another type.
    }
    return text;
}

}  // namespace orvale
