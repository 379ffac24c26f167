/*
 * Pins the exact plain and debug text of an Error made from a message and of one wrapping an
 * HttpError.
 */
#include "frontdesk/error.h"

#include <gtest/gtest.h>

namespace frontdesk {
namespace {

TEST(FrontdeskError, TextAndPrintedForms) {
    auto msg = Error::from_string("camera \"A\" gone");
    EXPECT_EQ(msg.to_text(), "camera \"A\" gone");
    EXPECT_EQ(msg.description(), "camera \"A\" gone");
    // Unlike the plain text, the debug form escapes the quotes inside the message.
    EXPECT_EQ(msg.to_debug_text(),
              "Error(Msg(\"camera \\\"A\\\" gone\"), State { next_error: None, backtrace: None })");

    auto http = Error::from_kind(
        HttpError{std::make_error_code(std::errc::address_in_use), "binding 127.0.0.1:3440"});
    EXPECT_EQ(http.to_text(), "binding 127.0.0.1:3440: Address already in use");
    EXPECT_TRUE(http.is<HttpError>());
    // Code 98 is EADDRINUSE on Linux; other platforms number it differently.
    EXPECT_EQ(
        http.to_debug_text(),
        "Error(HttpError(HttpError { context: \"binding 127.0.0.1:3440\", code: 98, category: \"generic\", "
        "message: \"Address already in use\" }), State { next_error: None, backtrace: None })");
}

}  // namespace
}  // namespace frontdesk
