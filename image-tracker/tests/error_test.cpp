/*
 * Pins the wording that ImageTrackerError gives to callers and logs. A table checks three
 * renderings of each error built without a cause: the user-facing text, the short description and
 * the debug form. Two further tests cover a system error made from an errno value and an
 * image-operation error that keeps its own cause after conversion.
 */
#include "image_tracker/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace image_tracker {
namespace {

TEST(ImageTrackerError, TextsDescriptionsAndPrintedForms) {
    struct Case {
        ImageTrackerError error;
        const char* text;
        const char* description;
        const char* debug_kind;
    };
    // Text and description can differ: RosClientError quotes its payload in the text but gives
    // only the kind name as description, while WireError gives its message for both. The bool in
    // TryRecvError selects the case: true is a closed channel, false an empty one.
    const Case cases[] = {
        {ImageTrackerError(kind::RosClientError{"abc"}), "RosClientError: 'abc'", "RosClientError",
         "RosClientError(\"abc\")"},
        {ImageTrackerError(kind::WireError{"reply has 1 bytes left over"}), "reply has 1 bytes left over",
         "reply has 1 bytes left over", "WireError(\"reply has 1 bytes left over\")"},
        {ImageTrackerError(kind::ImageSizeChanged{}), "ImageSizeChanged", "ImageSizeChanged",
         "ImageSizeChanged"},
        {ImageTrackerError(kind::IncompleteSend{}), "IncompleteSend", "IncompleteSend", "IncompleteSend"},
        {ImageTrackerError(kind::InputTooLong{}), "InputTooLong", "InputTooLong", "InputTooLong"},
        {ImageTrackerError::from_str("not yet implemented"), "not yet implemented", "not yet implemented",
         "Msg(\"not yet implemented\")"},
        {ImageTrackerError(kind::TryRecvError{true}), "receiving on a closed channel",
         "receiving on a closed channel", "TryRecvError(Disconnected)"},
        {ImageTrackerError(kind::TryRecvError{false}), "receiving on an empty channel",
         "receiving on an empty channel", "TryRecvError(Empty)"},
        {ImageTrackerError(kind::RecvTimeoutError{false}), "timed out waiting on channel",
         "timed out waiting on channel", "RecvTimeoutError(Timeout)"},
        {ImageTrackerError(orvale::ParseIntError{orvale::ParseIntError::Reason::PosOverflow}),
         "number too large to fit in target type", "number too large to fit in target type",
         "ParseIntError(ParseIntError { kind: PosOverflow })"},
        {ImageTrackerError(orvale::IoError::custom("path must be shorter than SUN_LEN")),
         "path must be shorter than SUN_LEN", "path must be shorter than SUN_LEN",
         "IoError(Custom { message: \"path must be shorter than SUN_LEN\" })"},
        {from_imageops(imageops::status_error(imageops::status::size_err)), "", "IppStatusError",
         "ImageOpsError(IppStatusError(ippStsSizeErr))"},
    };
    for (const auto& c : cases) {
        // A row with an empty text skips only this comparison; its description and debug form are
        // still checked. The pointer itself must not be null, as its first character is read.
        if (*c.text) {
            EXPECT_EQ(c.error.to_text(), c.text);
        }
        EXPECT_EQ(c.error.description(), c.description);
        // The table holds just the inner part, so IncompleteSend is expected as
        // "Error(IncompleteSend, State { next_error: None, backtrace: None })".
        EXPECT_EQ(c.error.to_debug_text(),
                  std::string("Error(") + c.debug_kind + ", State { next_error: None, backtrace: None })");
    }
}

TEST(ImageTrackerError, IoErrorShowsTheSystemText) {
    ImageTrackerError e(orvale::IoError::from_errno(ECONNREFUSED));
    // The number 111 is the Linux value of ECONNREFUSED, so this expectation is tied to that
    // platform.
    EXPECT_EQ(e.to_text(), "Connection refused (os error 111)");
}

TEST(ImageTrackerError, WrappedImageErrorKeepsItsTextAndCause) {
    auto inner =
        imageops::ImageOpsError::chain_context(imageops::status_error(imageops::status::step_err), "copying");
    auto e = from_imageops(std::move(inner));
    EXPECT_TRUE(e.is<kind::ImageOpsError>());
    EXPECT_EQ(e.to_text(), "copying");
    // Fatal on null, because the next check dereferences the cause.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->to_text(), "IppStatusError: " + imageops::status_text(imageops::status::step_err));
}

}  // namespace
}  // namespace image_tracker
