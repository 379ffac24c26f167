/*
 * Pins down how errors built on orvale::BasicError print, chain, wrap and copy, what the UTF-8
 * check reports, and when a backtrace is captured. Two error types are set up for this: TestError
 * with four kinds, and OuterError, whose Inner kind holds a whole TestError kind, so that wrapping
 * one error in another can be observed. The backtrace tests run their bodies in child processes
 * and report through the exit code.
 */
#include "orvale/error.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

struct TestTag {};
// A kind with its own text, description and payload. The text adds the prefix "Fatal: ", while the
// description leaves the details out.
struct Fatal {
    static constexpr std::string_view name = "Fatal";
    std::string text_;
    std::string text() const { return "Fatal: " + text_; }
    std::string description() const { return "Fatal"; }
    // Only the quoted string: the debug form puts the name and the parentheses around it, as in
    // Fatal("boom").
    std::string debug_payload() const { return orvale::debug_quote(text_); }
};
// A kind with nothing but a name. Its text and description both come out as "Stop", and its debug
// form has no parentheses.
struct Stop {
    static constexpr std::string_view name = "Stop";
};
using TestError = orvale::BasicError<TestTag, orvale::Msg, orvale::IoError, Fatal, Stop>;

struct OuterTag {};
// Holds another error's kind and forwards each question to it, so a wrapped error reads like the
// one inside. Only the debug form shows the extra layer.
struct Inner {
    static constexpr std::string_view name = "Inner";
    TestError::Kind kind;
    std::string text() const { return orvale::variant_kind_text(kind); }
    std::string description() const { return orvale::variant_kind_description(kind); }
    std::string debug_payload() const { return orvale::variant_kind_debug(kind); }
};
using OuterError = orvale::BasicError<OuterTag, orvale::Msg, Inner>;

TEST(Error, PrintedFormOfAChainedError) {
    auto inner = TestError::from_kind(Stop{});
    // The context becomes the outer error, a Msg, and the error passed in becomes its cause.
    auto e = TestError::chain_context(std::move(inner), "while calling \"x\"");
    EXPECT_EQ(e.to_text(), "while calling \"x\"");
    EXPECT_EQ(e.to_debug_text(),
              "Error(Msg(\"while calling \\\"x\\\"\"), State { next_error: Some(Error(Stop, State { "
              "next_error: None, backtrace: None })), backtrace: None })");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->to_text(), "Stop");
    EXPECT_EQ(e.cause()->cause(), nullptr);
}

TEST(Error, KindTextsAndDescriptions) {
    struct Case {
        TestError error;
        const char* text;
        const char* description;
        const char* debug;
    };
    Case cases[] = {
        {TestError::from_str(""), "", "", "Error(Msg(\"\"), State { next_error: None, backtrace: None })"},
        {TestError::from_kind(Fatal{"boom"}), "Fatal: boom", "Fatal",
         "Error(Fatal(\"boom\"), State { next_error: None, backtrace: None })"},
        {TestError::from_kind(Stop{}), "Stop", "Stop",
         "Error(Stop, State { next_error: None, backtrace: None })"},
        {TestError::from_str("a\\b\n"), "a\\b\n", "a\\b\n",
         "Error(Msg(\"a\\\\b\\n\"), State { next_error: None, backtrace: None })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_text(), c.text);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.to_debug_text(), c.debug);
    }
}

TEST(Error, IoErrorTextCarriesTheOsNumber) {
    // ENOENT is 2 on Linux; the words before the number are the system's own message for it.
    auto e = TestError::from_errno(ENOENT);
    EXPECT_EQ(e.to_text(), "No such file or directory (os error 2)");
}

TEST(Error, WrappingKeepsTextAndCauseAndAddsNothing) {
    auto inner = TestError::chain_context(TestError::from_kind(Fatal{"disk"}), "writing");
    // Wrapping changes the type but adds no link to the chain: display_chain below prints two
    // entries, "writing" and its cause, not three.
    OuterError outer = OuterError::wrap<Inner>(std::move(inner));
    EXPECT_EQ(outer.to_text(), "writing");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->to_text(), "Fatal: disk");
    EXPECT_EQ(orvale::display_chain(outer), "Error: writing\nCaused by: Fatal: disk\n");
    // 19 is the length of the expected prefix. It is enough to show that the Msg kind sits inside
    // Inner.
    EXPECT_EQ(outer.to_debug_text().substr(0, 19), "Error(Inner(Msg(\"wr");
}

TEST(Error, CopiesAreDeep) {
    auto a = TestError::chain_context(TestError::from_str("x"), "y");
    TestError b = a;
    EXPECT_EQ(a.to_debug_text(), b.to_debug_text());
    // Equal text but different addresses: the copy has a cause of its own, not a shared one.
    EXPECT_NE(a.cause(), b.cause());
}

TEST(Error, Utf8Check) {
    // The result is the error, if there is one, so false means valid text. The bytes c3 a9 form
    // one two-byte character.
    EXPECT_FALSE(orvale::check_utf8("h\xc3\xa9llo"));
    // ff can never start a character, and after "ab" it stands at index 2.
    auto bad = orvale::check_utf8("ab\xff");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->text(), "invalid utf-8 sequence of 1 bytes from index 2");
    // e2 announces three bytes and 82 is a valid second one, but the text ends there. That is
    // reported as incomplete, not invalid, counted from the first byte of the cut character.
    auto cut = orvale::check_utf8("a\xe2\x82");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->text(), "incomplete utf-8 byte sequence from index 1");
}

// The switch is read once per process, so each setting runs in a child process.
TEST(ErrorDeathTest, BacktraceSwitch) {
    struct Case {
        const char* value;  // nullptr: unset
        bool captured;
    };
    // Unset and "0" leave capturing off. An empty value counts as set and turns it on, just as "1"
    // does.
    for (Case c : {Case{nullptr, false}, Case{"0", false}, Case{"1", true}, Case{"", true}}) {
        // The switch is reset inside the child, since a forked child starts with its parent's
        // memory, where an earlier test may already have read it. The child exits with 0 only if
        // both errors match the expected setting.
        EXPECT_EXIT(
            {
                if (c.value)
                    setenv("ORVALE_BACKTRACE", c.value, 1);
                else
                    unsetenv("ORVALE_BACKTRACE");
                orvale::Backtrace::reset_switch_for_tests();
                auto e = TestError::from_str("x");
                // Changing the variable after the first error changes nothing.
                setenv("ORVALE_BACKTRACE", c.captured ? "0" : "1", 1);
                auto f = TestError::from_str("y");
                bool ok =
                    (e.backtrace() != nullptr) == c.captured && (f.backtrace() != nullptr) == c.captured;
                if (c.captured)
                    ok = ok && e.backtrace()->text().rfind("stack backtrace:", 0) == 0 &&
                         orvale::display_chain(e).find("stack backtrace:") != std::string::npos;
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "(unset)");
    }
}

// A captured stack names its functions, this file's included (with its source line, as the
// tests are built with debug information), and the C library's frames below main.
[[gnu::noinline]] TestError error_from_a_named_function() {
    auto e = TestError::from_str("x");
    asm volatile("");  // keeps the call from becoming a tail call
    return e;
}

TEST(ErrorDeathTest, BacktraceNamesItsFrames) {
    // The child prints the stack to stderr, which gtest includes in its failure message; without
    // that, a failed search would show only an exit code.
    EXPECT_EXIT(
        {
            setenv("ORVALE_BACKTRACE", "1", 1);
            orvale::Backtrace::reset_switch_for_tests();
            auto e = error_from_a_named_function();
            const std::string text = e.backtrace() ? e.backtrace()->text() : "";
            std::fprintf(stderr, "%s\n", text.c_str());
            const bool ok = text.find("error_from_a_named_function") != std::string::npos &&
                            text.find("error_test.cpp:") != std::string::npos &&
                            text.find(" - main\n") != std::string::npos &&
                            text.find(" - __libc_start") != std::string::npos;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
