/*
 * Checks that read_json turns down deep nesting, NUL bytes and a leading byte-order mark with the
 * line and column of the offence, and that read_json_unique also refuses repeats of the members it
 * is told to watch. Texts of a given depth come from nested(), and a table pairs each text with a
 * part of the message it must produce.
 */
#include "orvale/json_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvale {
namespace {

using ::testing::HasSubstr;

// nested(2) is "[[]]": all the opening characters, then as many closing ones.
std::string nested(std::size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

struct Case {
    const char* what;
    std::string text;
    const char* error;  // empty: accepted
};

TEST(ReadJson, RefusesWhatTheLibraryWouldLetThrough) {
    using namespace std::string_literals;
    // Lines and columns count from 1 and point at the offending byte: 64 brackets fill columns 1
    // to 64, so the 65th is refused at column 65. Where a text has two faults, the earlier one is
    // reported. The s suffix matters for texts with a NUL, as a plain literal would be cut off
    // there when converted to std::string.
    const Case cases[] = {
        {"64 levels", nested(64), ""},
        {"65 levels", nested(65), "parse error at line 1, column 65: nesting deeper than 64 levels"},
        {"65 levels of objects", std::string(64, '[') + R"({"a":1})" + std::string(64, ']'),
         "parse error at line 1, column 65: nesting deeper than 64 levels"},
        {"brackets inside strings do not count", "[\"" + std::string(100, '[') + "\"]", ""},
        {"an escaped quote does not end the string", "[\"\\\"" + std::string(100, '{') + "\"]", ""},
        {"the line is counted", "\n\n" + nested(65), "parse error at line 3, column 65"},
        {"NUL after the value", "{\"a\":1}\0{\"b\":2}"s,
         "parse error at line 1, column 8: unexpected NUL byte"},
        {"NUL inside a string", "[\"a\0b\"]"s, "unexpected NUL byte"},
        {"nesting before a NUL", nested(65) + "\0"s,
         "parse error at line 1, column 65: nesting deeper than 64 levels"},
        {"NUL before the nesting", "\0"s + nested(65),
         "parse error at line 1, column 1: unexpected NUL byte"},
        {"leading byte-order mark", "\xEF\xBB\xBF{}",
         "parse error at line 1, column 1: unexpected byte-order mark"},
        {"trailing text", "{} x", "syntax error"},
        {"whitespace around", " \t\r\n[1]\n", ""},
        {"unbalanced closing brackets", "]]]]", "syntax error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = read_json(c.text);
        if (*c.error == '\0') {
            EXPECT_TRUE(r) << (r ? "" : r.error().to_text());
        } else {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().to_text(), HasSubstr(c.error));
        }
    }
}

TEST(ReadJson, VeryDeepTextIsRefusedWithoutBuildingIt) {
    // About 180 kB: a value this deep overflows the stack when it is copied or printed.
    auto r = read_json(nested(90'000));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_text(), HasSubstr("nesting deeper than 64 levels"));
    // The second argument replaces the limit of 64 and is inclusive: three levels pass with 3,
    // four do not.
    EXPECT_TRUE(read_json(nested(3), 3));
    EXPECT_FALSE(read_json(nested(4), 3));
}

TEST(ReadJson, DuplicateTopLevelMembersThatMustBeUnique) {
    EXPECT_EQ(read_json_unique(R"({"a":1,"a":2})", {"a"}).error().to_text(), "duplicate field `a`");
    EXPECT_TRUE(read_json_unique(R"({"b":1,"b":2})", {"a"}));        // not watched
    EXPECT_TRUE(read_json_unique(R"({"x":{"a":1,"a":2}})", {"a"}));  // not at the top level
    EXPECT_EQ(read_json(R"({"a":1,"a":2})")->at("a"), 2);            // the library keeps the last
}

}  // namespace
}  // namespace orvale
