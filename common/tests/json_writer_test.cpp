/*
 * Fixes the exact text the JSON writer produces for numbers, strings and nested containers.
 * Numbers and strings go through the append functions, which add to a string the caller owns; the
 * last test chains calls on a Writer.
 */
#include "orvale/json_writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

std::string num(double v) {
    std::string s;
    orvale::json::append_number(s, v);
    return s;
}
std::string num32(float v) {
    std::string s;
    orvale::json::append_number(s, v);
    return s;
}

TEST(JsonWriter, NumberLayout) {
    struct Case {
        double value;
        const char* text;
    };
    // Plain decimals run from 0.000001 up to 1e20, and whole numbers among them get ".0". 1e-7 and
    // 1e21 already take an exponent. NaN and infinity become null, as JSON has no number for them.
    const Case cases[] = {
        {12, "12.0"},
        {1500, "1500.0"},
        {12.34, "12.34"},
        {0.5, "0.5"},
        {0.001234, "0.001234"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e20, "100000000000000000000.0"},
        {1e21, "1e21"},
        {1e22, "1e22"},
        {1.234e33, "1.234e33"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {0.1, "0.1"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& c : cases) EXPECT_EQ(num(c.value), c.text) << c.text;
}

TEST(JsonWriter, SinglePrecisionUsesItsOwnShortestDigits) {
    EXPECT_EQ(num32(29.97f), "29.97");
    EXPECT_EQ(num32(0.01f), "0.01");
    // Widened to double, 0.01f is no longer the double nearest to 0.01, so more digits are needed
    // to tell it apart.
    EXPECT_EQ(num(static_cast<double>(0.01f)), "0.009999999776482582");
    EXPECT_EQ(num32(-std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonWriter, StringEscapes) {
    std::string s;
    orvale::json::append_string(s, std::string("q\"b\\\b\t\n\f\r\x01\x1f/\x7f\xce\xbc", 15));
    EXPECT_EQ(s, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xce\xbc\"");
}

TEST(JsonWriter, WriterPutsCommasBetweenMembers) {
    orvale::json::Writer w;
    w.begin_object()
        .key("a")
        .number(std::uint64_t{1})
        .key("b")
        .begin_array()
        .boolean(true)
        .null()
        .string("x")
        .end_array()
        .key("c")
        .begin_object()
        .end_object()
        .end_object();
    EXPECT_EQ(w.str(), "{\"a\":1,\"b\":[true,null,\"x\"],\"c\":{}}");
}

}  // namespace
