// Text from outside the program made safe for a terminal: control characters (C0, DEL, C1) and
// Unicode format characters (category Cf, such as the bidirectional overrides U+202A..U+202E and
// zero-width characters) can move the cursor, recolour the screen or reorder what the user reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvale {

// Whether `c` is in the Unicode general category Cf (format).
bool is_format_character(char32_t c);

// The text with control characters (C0, DEL and C1) and format characters removed. Bytes that are
// not valid UTF-8 are kept as they are.
std::string strip_control_characters(std::string_view text);

// The text with each control or format character written as "\u{<hex>}" (a line break as "\n", a
// tab as "\t", a carriage return as "\r"), so it shows what was given without acting on the
// terminal. Bytes that are not valid UTF-8 are written as "\x<hex>".
std::string escape_control_characters(std::string_view text);

// The text in double quotes, escaped as by escape_control_characters, with a double quote and a
// backslash escaped with a backslash too and NUL written as "\0": the printed form of a text.
std::string quote_escaped(std::string_view text);

// The first `count` characters (UTF-8 sequences) of the text, or all of it when it is shorter.
std::string_view first_characters(std::string_view text, std::size_t count);

}  // namespace orvale
