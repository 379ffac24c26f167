/*
 * Runs tables of texts through parse_unsigned at 64, 16 and 8 bits and checks either the value or
 * the reason for refusal. Each row is a Case, and check, instantiated for the width under test,
 * parses the text and compares. The expected value is held in 64 bits whatever the width, so one
 * row type serves them all.
 */
#include "orvale/parse_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace orvale {
namespace {

using Reason = ParseIntError::Reason;

// The outcome of one reading: the value, or why it failed.
struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    Reason reason = Reason::Empty;  // when there is no value
};

template <class T>
void check(const Case& c) {
    // The added quotes make an empty text or a blank at either end visible in a failure message.
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    auto r = parse_unsigned<T>(c.text);
    if (c.value) {
        // ASSERT returns from check on failure, so the next line never dereferences a result that
        // holds an error.
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, *c.value);
    } else {
        // The unary plus promotes to int, so an 8-bit value prints as a number and not as a
        // character.
        ASSERT_FALSE(r) << +*r;
        EXPECT_EQ(r.error().reason, c.reason);
    }
}

TEST(ParseUnsigned, SixtyFourBits) {
    const Case cases[] = {
        {"0", 0},
        {"+7", 7},
        {"0007", 7},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt, Reason::PosOverflow},
        {"99999999999999999999", std::nullopt, Reason::PosOverflow},
        {"", std::nullopt, Reason::Empty},
        {"+", std::nullopt, Reason::InvalidDigit},
        {"++7", std::nullopt, Reason::InvalidDigit},
        {"-1", std::nullopt, Reason::InvalidDigit},
        {"-0", std::nullopt, Reason::InvalidDigit},
        {" 1", std::nullopt, Reason::InvalidDigit},
        {"1 ", std::nullopt, Reason::InvalidDigit},
        {"0x10", std::nullopt, Reason::InvalidDigit},
        {"1e3", std::nullopt, Reason::InvalidDigit},
        // A bad character anywhere is named before a value that is too large.
        {"99999999999999999999x", std::nullopt, Reason::InvalidDigit},
    };
    for (const Case& c : cases) check<std::uint64_t>(c);
}

TEST(ParseUnsigned, NarrowTypesOverflowAtTheirMaximum) {
    const Case u16[] = {
        {"65535", 65535},
        {"65536", std::nullopt, Reason::PosOverflow},
        {"+65535", 65535},
        {"655350", std::nullopt, Reason::PosOverflow},
        {"70000x", std::nullopt, Reason::InvalidDigit},
    };
    for (const Case& c : u16) check<std::uint16_t>(c);
    // Modulo 256, 2560 is 0 and 1000 is 232, so looking only at the wrapped result would accept
    // both.
    const Case u8[] = {
        {"255", 255},
        {"0255", 255},
        {"256", std::nullopt, Reason::PosOverflow},
        // Wrapping past the maximum must not bring the value back into range.
        {"2560", std::nullopt, Reason::PosOverflow},
        {"1000", std::nullopt, Reason::PosOverflow},
        {"+", std::nullopt, Reason::InvalidDigit},
    };
    for (const Case& c : u8) check<std::uint8_t>(c);
}

}  // namespace
}  // namespace orvale
