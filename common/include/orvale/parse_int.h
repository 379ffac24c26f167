// Reading unsigned decimal numbers from settings and addresses: an optional single leading "+",
// then the digits 0-9 only (no blanks, no other sign, no other radix).
#pragma once

#include <concepts>
#include <string_view>

#include "orvale/error.h"
#include "orvale/result.h"

namespace orvale {

// The number `text` writes, or why it is not one of type T: Empty for an empty text,
// InvalidDigit for any character that is not a digit (a lone "+" included; a bad character
// anywhere wins over a value that is too large), PosOverflow for a value above T's maximum.
template <std::unsigned_integral T>
Result<T, ParseIntError> parse_unsigned(std::string_view text) {
    using Reason = ParseIntError::Reason;
    if (text.empty()) return fail(ParseIntError{Reason::Empty});
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return fail(ParseIntError{Reason::InvalidDigit});
    }
    T value = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return fail(ParseIntError{Reason::InvalidDigit});
        overflow = overflow || __builtin_mul_overflow(value, T{10}, &value) ||
                   __builtin_add_overflow(value, static_cast<T>(c - '0'), &value);
    }
    if (overflow) return fail(ParseIntError{Reason::PosOverflow});
    return value;
}

}  // namespace orvale
