/*
 * Makes text fit for a terminal by removing or escaping its control and format characters, and
 * cuts it at a character boundary. Each of these walks the text through decode, which reads one
 * UTF-8 sequence at a time. Where it finds no valid sequence, the walk takes a single byte and
 * goes on from the next, so any input is processed to its end.
 */
#include "orvale/terminal_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace orvale {

namespace {

struct Range {
    char32_t first, last;
};

// The code points of category Cf as of Unicode 15.
constexpr std::array<Range, 21> kFormatRanges = {{
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The UTF-8 sequence at the start of `s`; none for a byte that does not start a valid one
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<Decoded> decode(std::string_view s) {
    // Reads the first byte unchecked, so `s` must not be empty; the loops that call this stop at
    // the end of the text.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return Decoded{b0, 1};
    std::size_t length = 0;
    char32_t c = 0;
    if ((b0 & 0xe0) == 0xc0) {
        length = 2;
        // The lead byte's low bits come first, then six from each following byte: 0xC3 0xA9 gives
        // 3, then 3 << 6 | 0x29 = 0xE9.
        c = b0 & 0x1f;
    } else if ((b0 & 0xf0) == 0xe0) {
        length = 3;
        c = b0 & 0x0f;
    } else if ((b0 & 0xf8) == 0xf0) {
        length = 4;
        c = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    if (s.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xc0) != 0x80) return std::nullopt;
        c = (c << 6) | (b & 0x3f);
    }
    // Indexed by length, the smallest value that needs that many bytes. 0xC0 0x80 decodes to 0,
    // below 0x80, and is refused as overlong.
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
    return Decoded{c, length};
}

void append_hex(std::string& out, std::uint32_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Eight digits hold any 32-bit value. They are produced lowest first and written out in
    // reverse: 0x1b is stored as 'b', '1' and appended as "1b".
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kHex[value & 0xf];
        value >>= 4;
    } while (value != 0);
    while (n > 0) out.push_back(digits[--n]);
}

// Appends the text with each control or format character escaped, and, for the quoted form, a
// double quote, a backslash and NUL too (as a printed text writes them).
void append_escaped(std::string& out, std::string_view text, bool quoted) {
    while (!text.empty()) {
        const std::optional<Decoded> d = decode(text);
        if (!d) {
            out += "\\x";
            // A byte that fails to decode is 0x80 or above, so this is always two digits.
            append_hex(out, static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = d->code_point;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (quoted && (c == '"' || c == '\\')) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (quoted && c == 0) {
            out += "\\0";
        } else if (is_control(c) || is_format_character(c)) {
            out += "\\u{";
            append_hex(out, static_cast<std::uint32_t>(c));
            out += '}';
        } else {
            out.append(text.substr(0, d->length));
        }
        text.remove_prefix(d->length);
    }
}

}  // namespace

bool is_format_character(char32_t c) {
    return std::any_of(kFormatRanges.begin(), kFormatRanges.end(),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

std::string strip_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::optional<Decoded> d = decode(text);
        const std::size_t length = d ? d->length : 1;
        // Newlines and tabs are below 0x20, so they are dropped too, as are bytes that are not
        // valid UTF-8.
        if (!d || !(is_control(d->code_point) || is_format_character(d->code_point)))
            out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

std::string quote_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    append_escaped(out, text, true);
    out.push_back('"');
    return out;
}

// Returns a view into `text`, which must outlive it. An invalid byte counts as one character: with
// count 2, the bytes 0xC3 0xA9 0xFF 0x61 are cut after the third.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t n = 0; n < count && end < text.size(); ++n) {
        const std::optional<Decoded> d = decode(text.substr(end));
        end += d ? d->length : 1;
    }
    return text.substr(0, end);
}

}  // namespace orvale
