/*
 * Checks command line parsing from argument list to outcome. Each parsing test sends its arguments
 * through parse, which calls parse_args and yields one of three results: filled CliArgs, a
 * ParserExit carrying a process status, or an error with a text. parse_ok and parse_error narrow
 * that result for tests that expect one kind. The signing secret and the home folder also come
 * from the environment, which the whole process shares, so tests that depend on them change it
 * through a ScopedEnv that lives as long as the test body.
 */
#include "orvale_app/cli.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "orvale_app/env_file.h"

namespace orvale {
namespace {

// Sets or removes environment variables for one test and puts them back afterwards.
class ScopedEnv {
public:
    // A null value removes the variable, while "" leaves it set but empty; the parser tells the
    // two apart. The old value has to be remembered before the change, or the destructor would
    // restore the test's own value.
    void set(const char* name, const char* value) {
        remember(name);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Each name is stored once, so the order of restoring does not matter. An empty optional means
    // the variable was absent before the test and is removed again.
    ~ScopedEnv() {
        for (auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Only the first call for a name records anything. The refusal test sets JWT_SECRET once per
    // case, and a later record would hold an earlier case's value instead of the original.
    void remember(const char* name) {
        for (auto& s : saved_)
            if (s.first == name) return;
        // The text is copied into a string at once, because a later setenv or unsetenv may
        // invalidate the pointer that getenv returns.
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Puts the program name in front, as in argv, so tests list only the real arguments.
AppResult<std::variant<CliArgs, ParserExit>> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "orvale");
    return parse_args(std::move(args));
}

// Uses EXPECT and ADD_FAILURE because the fatal ASSERT macros work only in functions returning
// void. After a failure the caller goes on with default CliArgs, so further mismatches may follow
// from the first one.
CliArgs parse_ok(std::vector<std::string> args) {
    auto r = parse(std::move(args));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_text());
    if (!r || !std::holds_alternative<CliArgs>(*r)) {
        ADD_FAILURE() << "no CliArgs";
        return {};
    }
    return std::get<CliArgs>(std::move(*r));
}

// A ParserExit also counts as parsed here, since only the error side carries a text. The
// placeholder equals none of the expected texts, so a missing refusal shows up as a plain
// mismatch.
std::string parse_error(std::vector<std::string> args) {
    auto r = parse(std::move(args));
    if (r) return "(parsed)";
    return r.error().to_text();
}

TEST(ParseArgs, DefaultsWithoutOptions) {
    ScopedEnv env;
    env.set("JWT_SECRET", nullptr);
    // HOME is pinned because the default save folder is built from it.
    env.set("HOME", "/home/tester");
    CliArgs a = parse_ok({});
    EXPECT_EQ(a.jwt_secret, default_jwt_secret());
    EXPECT_EQ(a.http_server_addr, "127.0.0.1:3440");
    EXPECT_EQ(a.csv_save_dir, "/home/tester/DATA");
    EXPECT_EQ(a.fmf_filename_template, "movie%Y%m%d_%H%M%S.fmf");
    EXPECT_EQ(a.ros_tracking_start_delay, 0u);
    EXPECT_FALSE(a.camera_name);
    EXPECT_TRUE(a.no_browser);
    EXPECT_EQ(a.tracking_config, image_tracker::TrackingConfig{});
}

TEST(ParseArgs, OptionsRosArgumentsAndSecretSources) {
    ScopedEnv env;
    env.set("JWT_SECRET", "from-env");
    // The two leading arguments are in ROS remapping form and must not be reported as unexpected.
    // The delay is 2^64 - 1, the largest value the field can hold.
    CliArgs a = parse_ok({"__name:=cam", "__log:=/tmp/x", "--browser", "--camera-name", "Orvale-7",
                          "--fmf_filename_template=", "--ros-tracking-start-delay", "18446744073709551615",
                          "--feature-window-size", "12"});
    EXPECT_FALSE(a.no_browser);
    EXPECT_EQ(a.camera_name, "Orvale-7");
    EXPECT_EQ(a.fmf_filename_template, "") << "an empty value is accepted";
    EXPECT_EQ(a.ros_tracking_start_delay, 18446744073709551615u);
    EXPECT_EQ(a.tracking_config.feature_window_size, 12);
    EXPECT_EQ(a.jwt_secret, "from-env");
    EXPECT_EQ(parse_ok({"--jwt-secret", "from-option"}).jwt_secret, "from-option") << "the option wins";
    env.set("JWT_SECRET", "");
    EXPECT_EQ(parse_ok({}).jwt_secret, "") << "an empty variable counts as set";
}

TEST(ParseArgs, RefusalsWithTheirTexts) {
    ScopedEnv env;
    env.set("JWT_SECRET", nullptr);
    struct Case {
        std::vector<std::string> args;
        // Null runs the case with JWT_SECRET unset, which leads to the default secret; "" runs it
        // with the variable set but empty, which has its own refusal text.
        const char* jwt_env;
        std::string error;
    };
    const std::string default_refusal =
        "OrvaleError: the default signing secret is refused on a non-loopback interface: pass --jwt-secret "
        "or set "
        "JWT_SECRET";
    // The second delay is 2^64, one more than the largest accepted value. An address without any
    // colon is an invalid socket address, while "[::1]" contains colons and so fails on its port.
    // In the last case the empty option still beats the variable "x", so the secret is empty and
    // refused.
    const Case cases[] = {
        {{"--ros-tracking-start-delay", "-1"},
         nullptr,
         "getting ros_tracking_start_delay: invalid digit found in string"},
        {{"--ros-tracking-start-delay", "18446744073709551616"},
         nullptr,
         "getting ros_tracking_start_delay: number too large to fit in target type"},
        {{"--ros-tracking-start-delay="},
         nullptr,
         "getting ros_tracking_start_delay: cannot parse integer from empty string"},
        {{"--ros-tracking-start-delay", "+"},
         nullptr,
         "getting ros_tracking_start_delay: invalid digit found in string"},
        {{"--feature-window-size", "70000"}, nullptr, "number too large to fit in target type"},
        {{"--http-server-addr", "127.0.0.1"}, nullptr, "invalid socket address"},
        {{"--http-server-addr", "127.0.0.1:99999"}, nullptr, "invalid port value"},
        {{"--http-server-addr", "127.0.0.1:"}, nullptr, "invalid port value"},
        {{"--http-server-addr", "[::1]"}, nullptr, "invalid port value"},
        {{"--http-server-addr", "0.0.0.0:3440"}, nullptr, default_refusal},
        {{"--http-server-addr", "[::]:3440"}, nullptr, default_refusal},
        {{"--http-server-addr", "0.0.0.0:3440"},
         "",
         "OrvaleError: an empty signing secret is refused on a non-loopback interface: pass --jwt-secret or "
         "set "
         "JWT_SECRET"},
        {{"--http-server-addr", "0.0.0.0:3440", "--jwt-secret", ""},
         "x",
         "OrvaleError: an empty signing secret is refused on a non-loopback interface: pass --jwt-secret or "
         "set "
         "JWT_SECRET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        env.set("JWT_SECRET", c.jwt_env);
        EXPECT_EQ(parse_error(c.args), c.error);
    }
    // The last case left "x" in the variable. Without this line the loopback checks below would no
    // longer run with the default secret.
    env.set("JWT_SECRET", nullptr);
    EXPECT_EQ(parse_ok({"--http-server-addr", "0.0.0.0:3440", "--jwt-secret", "s3cret"}).http_server_addr,
              "0.0.0.0:3440");
    EXPECT_EQ(parse_ok({"--http-server-addr", "[::1]:3440"}).http_server_addr, "[::1]:3440");
    EXPECT_EQ(parse_ok({"--http-server-addr", "localhost:3440"}).http_server_addr, "localhost:3440")
        << "a host name whose addresses are all loopback passes";
}

// Endings decided by the parser arrive as a successful result holding ParserExit, not as an error:
// status 1 for wrong usage, 0 for help and version.
TEST(ParseArgs, UsageErrorsHelpAndVersionEndThroughTheParser) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"--browser", "--no-browser"}, 1},
        {{"--unknown"}, 1},
        {{"--camera-name"}, 1},
        {{"--help"}, 0},
        {{"-V"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        // Both captures are ended before the first ASSERT, since a failing ASSERT leaves the test
        // and an open capture would break the next one.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto r = parse(c.args);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r);
        ASSERT_TRUE(std::holds_alternative<ParserExit>(*r));
        EXPECT_EQ(std::get<ParserExit>(*r).status, c.status);
    }
}

// An unknown option is echoed with its control and format characters escaped, so an escape
// sequence in it never reaches the terminal.
TEST(ParseArgs, UnknownOptionIsEchoedEscaped) {
    testing::internal::CaptureStderr();
    // The bytes e2 80 ae are U+202E, which reverses text direction. It is escaped as one code
    // point, not as three bytes, and the printable "[2J" stays as it is.
    auto r = parse({"--\x1b[2J\x1b[31mred\xe2\x80\xae"});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<ParserExit>(*r));
    EXPECT_EQ(std::get<ParserExit>(*r).status, 1);
    EXPECT_EQ(err,
              "The following argument was not expected: --\\u{1b}[2J\\u{1b}[31mred\\u{202e}\n"
              "Run with --help for more information.\n");
}

TEST(ParseArgs, ArgumentThatIsNotTextFails) {
    // The byte 0xff cannot occur in UTF-8. The index counts within the option's value, not the
    // whole command line.
    EXPECT_EQ(parse_error({"--camera-name", "\xff"}), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(ExpandTilde, OnlyALoneTildeOrTildeSlash) {
    ScopedEnv env;
    env.set("HOME", "/home/u");
    // "~bob/x" stays unchanged because other users' home folders are not looked up, and a tilde
    // further inside a path is an ordinary character.
    const std::pair<const char*, const char*> cases[] = {
        {"~", "/home/u"}, {"~/DATA", "/home/u/DATA"}, {"~bob/x", "~bob/x"}, {"/abs/~/x", "/abs/~/x"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(expand_tilde(in), out) << in;
}

}  // namespace
}  // namespace orvale
