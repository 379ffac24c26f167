/*
 * Checks the application's error type: which kind it stores, its full text and shorter
 * description, and the reports built from it and its causes. A table sends kinds through
 * Error::from_kind; other tests use the converters that wrap a tracker, camera or front-desk
 * error. display_chain returns the report as a string, which is compared whole, while
 * log_fatal_report writes to the log and is read back through a recorder.
 */
#include "orvale_app/app_error.h"

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "orvale_app/firehose_frame.h"
#include "test_support.h"

namespace orvale {
namespace {

struct KindCase {
    const char* name;
    ErrorKind kind;
    std::size_t tag;
    const char* text;
    const char* description;
};

// The tag is the kind's position in the variant, so reordering the alternatives fails here.
// Fifteen rows cover tags 0 to 13, because both MpscTrySendFrameError rows share tag 10: its flag
// selects the "full" text when true and the "closed" text when false.
TEST(AppError, EachKindHasItsTagTextAndDescription) {
    const KindCase cases[] = {
        {"Msg", Msg{"No cameras found."}, 0, "No cameras found.", "No cameras found."},
        {"Frontdesk", app_kind::FrontdeskError{frontdesk::Error::Kind(orvale::Msg{"fmf::FMFError: bad"})}, 1,
         "fmf::FMFError: bad", "fmf::FMFError: bad"},
        {"Grabline", app_kind::GrablineError{grabline::Error::Kind(grabline::GrablineError{"x"})}, 2,
         "GrablineError: x", "GrablineError"},
        {"Tracker",
         app_kind::ImageTracker{
             image_tracker::ImageTrackerError::Kind(image_tracker::kind::ImageSizeChanged{})},
         3, "ImageSizeChanged", "ImageSizeChanged"},
        {"ParseInt", ParseIntError{ParseIntError::Reason::InvalidDigit}, 4, "invalid digit found in string",
         "invalid digit found in string"},
        {"Io", IoError::custom("invalid socket address"), 5, "invalid socket address",
         "invalid socket address"},
        {"Nul", app_kind::NulError{3}, 6, "nul byte found in provided data at position: 3",
         "nul byte found in data"},
        {"Utf8", Utf8Error{2, std::uint8_t{1}}, 7, "invalid utf-8 sequence of 1 bytes from index 2",
         "invalid utf-8 sequence of 1 bytes from index 2"},
        {"Recv", RecvError{}, 8, "receiving on a closed channel", "receiving on a closed channel"},
        {"Json", app_kind::JsonError{"expected value", 1, 5}, 9, "expected value at line 1 column 5",
         "expected value"},
        {"FullFrames", app_kind::MpscTrySendFrameError{true, nullptr}, 10, "sending on a full channel",
         "sending on a full channel"},
        {"ClosedFrames", app_kind::MpscTrySendFrameError{false, nullptr}, 10, "sending on a closed channel",
         "sending on a closed channel"},
        {"EnvFile", app_kind::EnvFileError{"Error parsing line: 'x'"}, 11, "Error parsing line: 'x'",
         "Error parsing line: 'x'"},
        {"Logger", app_kind::LoggerSetupError{}, 12,
         "attempted to set a logger after the logging system was already initialized",
         "attempted to set a logger after the logging system was already initialized"},
        {"Orvale", app_kind::OrvaleError{"refused"}, 13, "OrvaleError: refused", "OrvaleError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error e = Error::from_kind(c.kind);
        EXPECT_EQ(e.kind().index(), c.tag);
        EXPECT_EQ(e.to_text(), c.text);
        EXPECT_EQ(e.description(), c.description);
    }
}

// ENOENT is 2 on Linux; the number is added after the system's own message.
TEST(AppError, OsErrorTextCarriesTheNumber) {
    Error e = from_io_error(IoError::from_errno(ENOENT));
    EXPECT_EQ(e.to_text(), "No such file or directory (os error 2)");
}

// With no cause there is no "Caused by" line. The second case also shows that orvale_error puts
// the "OrvaleError: " prefix in the text, while from_str adds none.
TEST(AppError, ReportOfAnErrorWithoutCauseIsOneLine) {
    EXPECT_EQ(display_chain(Error::from_str("No cameras found.")), "Error: No cameras found.\n");
    EXPECT_EQ(display_chain(orvale_error("default secret refused")),
              "Error: OrvaleError: default secret refused\n");
}

TEST(AppError, ConvertedTrackerErrorKeepsItsTextAndCausesAndCapturesNothing) {
    auto inner = image_tracker::ImageTrackerError::from_str("socket gone");
    auto tracker_error = image_tracker::ImageTrackerError::chain_context(std::move(inner), "could not send");
    // Taken before the move, since tracker_error must not be asked for its backtrace once it has
    // been handed over.
    const Backtrace* before = tracker_error.backtrace();
    Error e = from_tracker_error(std::move(tracker_error));
    EXPECT_TRUE(e.is<app_kind::ImageTracker>());
    EXPECT_EQ(display_chain(e), "Error: could not send\nCaused by: socket gone\n");
    // Equal pointers mean the conversion passes on the tracker error's own backtrace, or none if
    // it had none, instead of capturing another.
    EXPECT_EQ(e.backtrace(), before);
}

TEST(AppError, LoggedReportShowsControlCharactersEscaped) {
    // Texts from outside (a node name on the command line, a peer's failure text) reach the
    // report; an escape sequence in them must not act on the terminal.
    testing_support::LogRecorder log;
    // The bytes c2 9b are the UTF-8 form of U+009B, a one-character control sequence introducer,
    // so looking for the ESC byte alone would miss it. The newline must be escaped as well, or the
    // cause could start a forged line in the report.
    auto inner = image_tracker::ImageTrackerError::from_str("peer says\nno\xc2\x9b");
    auto outer = image_tracker::ImageTrackerError::chain_context(
        std::move(inner), "Character [\x1b] is not valid in Graph Resource Name [\x1b[31mred]");
    log_fatal_report(from_tracker_error(std::move(outer)));
    const std::string text = log.text();
    // Only the control character is replaced; the "[31m" after it stays, being plain text without
    // its ESC.
    EXPECT_NE(text.find("error: Character [\\u{1b}] is not valid in Graph Resource Name [\\u{1b}[31mred]\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("caused by: peer says\\nno\\u{9b}\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// The wrapped text comes through unchanged, with no prefix added by the conversion.
TEST(AppError, ConvertedCameraAndFrontdeskErrorsShowTheWrappedText) {
    Error g = from_grabline_error(grabline::Error::from_str("no camera found with name \"X\""));
    EXPECT_TRUE(g.is<app_kind::GrablineError>());
    EXPECT_EQ(g.to_text(), "no camera found with name \"X\"");
    Error f = from_frontdesk_error(frontdesk::Error::from_str("fmf::FMFError: full disk"));
    EXPECT_TRUE(f.is<app_kind::FrontdeskError>());
    EXPECT_EQ(f.to_text(), "fmf::FMFError: full disk");
}

// The kind holds the frame through a shared pointer, so a copied error still leads to it. Number
// 42 is read through the copy to show that the payload was not dropped.
TEST(AppError, RefusedFrameTravelsWithTheError) {
    auto frame = std::make_shared<FirehoseFrame>();
    frame->frame.frame_number = 42;
    Error e = Error::from_kind(app_kind::MpscTrySendFrameError{false, frame});
    Error copy = e;  // errors are copied into chained causes
    // kind_if gives a null pointer when the error holds another kind, so it is checked before use.
    const auto* k = copy.kind_if<app_kind::MpscTrySendFrameError>();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->frame->frame.frame_number, 42u);
}

}  // namespace
}  // namespace orvale
