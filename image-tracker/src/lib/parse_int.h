#pragma once

#include <limits>
#include <string_view>

#include <orvale/error.h>
#include <orvale/result.h>

namespace image_tracker {

// An unsigned decimal number: an optional single "+", then digits only, no blanks.
template <class T>
orvale::Result<T, orvale::ParseIntError> parse_unsigned(std::string_view s) {
    using Reason = orvale::ParseIntError::Reason;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return orvale::fail(orvale::ParseIntError{Reason::Empty});
    unsigned long long v = 0;
    bool overflow = false;
    for (char c : s) {
        if (c < '0' || c > '9') return orvale::fail(orvale::ParseIntError{Reason::InvalidDigit});
        if (!overflow) {
            v = v * 10 + static_cast<unsigned>(c - '0');
            overflow = v > std::numeric_limits<T>::max();
        }
    }
    if (overflow) return orvale::fail(orvale::ParseIntError{Reason::PosOverflow});
    return static_cast<T>(v);
}

}  // namespace image_tracker
