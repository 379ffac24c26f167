/*
 * Compares the text given for codes, camera ids and errors with exact strings, then checks how
 * FORCE_RAW8 is parsed and remembered. The name and parsing checks loop over tables of cases, so a
 * new case is one more row. The last test needs a fresh process per value, because force_raw8
 * keeps its first result; a forked child reports what it saw through its exit code.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "dc1394/binding.h"
#include "dc1394/error.h"

namespace dc1394 {
namespace {

// The rows sit on both edges of each range: video modes 64 and 95 have names, while 63 and 96 fall
// back to the plain decimal number. Error codes run downwards, from 0 to -39.
TEST(Names, TablesAndValuesOutsideThem) {
    struct Case {
        std::string printed;
        const char* expected;
    };
    const Case cases[] = {
        {video_mode_name(64), "DC1394_VIDEO_MODE_160x120_YUV444"},
        {video_mode_name(69), "DC1394_VIDEO_MODE_640x480_MONO8"},
        {video_mode_name(87), "DC1394_VIDEO_MODE_EXIF"},
        {video_mode_name(88), "DC1394_VIDEO_MODE_FORMAT7_0"},
        {video_mode_name(95), "DC1394_VIDEO_MODE_FORMAT7_7"},
        {video_mode_name(63), "63"},
        {video_mode_name(96), "96"},
        {color_coding_name(352), "DC1394_COLOR_CODING_MONO8"},
        {color_coding_name(357), "DC1394_COLOR_CODING_MONO16"},
        {color_coding_name(361), "DC1394_COLOR_CODING_RAW8"},
        {color_coding_name(362), "DC1394_COLOR_CODING_RAW16"},
        {color_coding_name(351), "351"},
        {color_coding_name(363), "363"},
        {color_filter_name(512), "DC1394_COLOR_FILTER_RGGB"},
        {color_filter_name(513), "DC1394_COLOR_FILTER_GBRG"},
        {color_filter_name(514), "DC1394_COLOR_FILTER_GRBG"},
        {color_filter_name(515), "DC1394_COLOR_FILTER_BGGR"},
        {color_filter_name(516), "516"},
        {color_filter_name(0), "0"},
        {error_code_name(0), "DC1394_SUCCESS"},
        {error_code_name(-1), "DC1394_FAILURE"},
        {error_code_name(-10), "DC1394_CAPTURE_IS_NOT_SET"},
        {error_code_name(-20), "DC1394_INVALID_FRAMERATE"},
        {error_code_name(-30), "DC1394_INVALID_VIDEO1394_DEVICE"},
        {error_code_name(-39), "DC1394_BASLER_UNKNOWN_SFF_CHUNK"},
        {error_code_name(-40), "-40"},
        {error_code_name(1), "1"},
        {camera_id_text(0, 42), "dc1394camera_id_t { unit: 0, guid: 42 }"},
        {camera_id_text(65535, 18446744073709551615ull),
         "dc1394camera_id_t { unit: 65535, guid: 18446744073709551615 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
}

TEST(Error, ChainedStatusPrintedForm) {
    // Chaining makes the context the outer error and moves the status into its cause.
    auto e = Error::chain_context(Error::from_kind(DC1394Error{-1}), "while calling dc1394_format7_set_roi");
    EXPECT_EQ(
        e.to_debug_text(),
        "Error(Msg(\"while calling dc1394_format7_set_roi\"), State { next_error: Some(Error(DC1394Error("
        "DC1394_FAILURE), State { next_error: None, backtrace: None })), backtrace: None })");
    // The plain text holds only the outermost message; the status has to be reached through
    // cause().
    EXPECT_EQ(e.to_text(), "while calling dc1394_format7_set_roi");
    // ASSERT ends the test here on null, before the lines below dereference the cause.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->to_text(), "DC1394Error: DC1394_FAILURE");
    EXPECT_EQ(e.cause()->description(), "DC1394Error");
    EXPECT_EQ(e.cause()->cause(), nullptr);
}

TEST(Error, KindForms) {
    auto status = Error::from_kind(DC1394Error{-10});
    EXPECT_EQ(status.to_text(), "DC1394Error: DC1394_CAPTURE_IS_NOT_SET");
    EXPECT_EQ(status.description(), "DC1394Error");
    auto empty = Error::from_str("");
    EXPECT_EQ(empty.to_text(), "");
    EXPECT_EQ(empty.to_debug_text(), "Error(Msg(\"\"), State { next_error: None, backtrace: None })");
    auto quoted = Error::from_str("say \"hi\"");
    // Quotes inside a message are escaped in the debug form, so the text compared reads Msg("say
    // \"hi\"").
    EXPECT_EQ(quoted.kind_debug_text(), "Msg(\"say \\\"hi\\\"\")");
}

// An optional plus and decimal digits up to 255 parse, leading zeros included, and only the value
// 1 is true. So "255" is false, but "256" is an error, as are spaces, a minus sign and an empty
// string.
TEST(ForceRaw8, ParsingRule) {
    struct Case {
        const char* text;
        int expected;  // 1 true, 0 false, -1 parse error
    };
    const Case cases[] = {
        {"1", 1},   {"01", 1},   {"+1", 1}, {"001", 1},  {"0", 0},     {"2", 0},
        {"255", 0}, {"+0", 0},   {"", -1},  {" 1", -1},  {"1 ", -1},   {"yes", -1},
        {"-1", -1}, {"256", -1}, {"+", -1}, {"0x1", -1}, {"1000", -1},
    };
    for (const auto& c : cases) {
        auto r = parse_force_raw8(c.text);
        if (c.expected < 0) {
            // Must stop on failure, since error() is read next.
            ASSERT_FALSE(r) << c.text;
            EXPECT_TRUE(r.error().is<orvale::ParseIntError>()) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, c.expected == 1) << c.text;
        }
    }
}

// The flag is read once per process, so each value is tried in a child process.
int force_raw8_in_child(const char* value) {
    // A child inherits whatever the parent has cached, so the parent must not call force_raw8
    // before this fork.
    pid_t pid = fork();
    // The child leaves by _exit on every path, so it never returns into the test runner or flushes
    // output buffers copied from the parent.
    if (pid == 0) {
        // Null means unset, which differs from an empty value: the first gives false, the second a
        // parse error.
        if (value)
            setenv("FORCE_RAW8", value, 1);
        else
            unsetenv("FORCE_RAW8");
        auto first = force_raw8();
        // A later change of the variable is not seen, and an error is given every time.
        setenv("FORCE_RAW8", "1", 1);
        auto second = force_raw8();
        // Exit codes 0 and 1 carry the flag, 2 a parse error on both calls, and 10 to 12 a
        // disagreement or another error kind. This check comes first so that the dereferences
        // below are valid for both results.
        if (first.has_value() != second.has_value()) _exit(10);
        if (!first)
            _exit(first.error().is<orvale::ParseIntError>() && second.error().is<orvale::ParseIntError>()
                      ? 2
                      : 11);
        _exit(*first == *second ? (*first ? 1 : 0) : 12);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which matches no row.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ForceRaw8, ReadOncePerProcess) {
    struct Case {
        const char* value;
        int exit_code;
    };
    // The lone byte 0xff, which is not valid UTF-8, counts as false like an unset variable, not as
    // a parse error like "yes".
    const Case cases[] = {{nullptr, 0}, {"1", 1},   {"+1", 1}, {"0", 0},
                          {"2", 0},     {"yes", 2}, {"", 2},   {"\xff", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(force_raw8_in_child(c.value), c.exit_code) << (c.value ? c.value : "unset");
}

}  // namespace
}  // namespace dc1394
