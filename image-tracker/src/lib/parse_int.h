#pragma once

#include <string_view>

#include <orvale/error.h>
#include <orvale/parse_int.h>
#include <orvale/result.h>

namespace image_tracker {

// An unsigned decimal number as the tracker's settings read it (the binning factor,
// --feature-window-size): orvale::parse_unsigned, except that a lone "+" counts as an empty
// text rather than an invalid digit.
template <class T>
orvale::Result<T, orvale::ParseIntError> parse_unsigned(std::string_view s) {
    if (s == "+") return orvale::fail(orvale::ParseIntError{orvale::ParseIntError::Reason::Empty});
    return orvale::parse_unsigned<T>(s);
}

}  // namespace image_tracker
