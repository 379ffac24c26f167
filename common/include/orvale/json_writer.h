// Exact JSON output: the program's messages have fixed member order and fixed number texts, which
// a general JSON library does not give, so they are written with these few functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvale::json {

// Appends a JSON string: `"` and `\` escaped with a backslash; \b \t \n \f \r; other characters
// below U+0020 as \u00XX (lower-case hex); everything else unchanged, in UTF-8.
void append_string(std::string& out, std::string_view text);

// The two-character escape of `"`, `\`, backspace, tab, line feed, form feed and carriage return
// ("\\\"", "\\n", ...), which JSON and YAML's double-quoted scalars share; empty for any other
// byte.
std::string_view short_escape(unsigned char c);

// The shortest decimal digits the Grisu2 method finds for the value in its own precision, and the position of
// the decimal point: value = 0.d1d2...dn × 10^point. `value` must be finite and non-zero.
struct Digits {
    std::string digits;
    int point = 0;
};
Digits shortest_digits(double value);
Digits shortest_digits(float value);

// A JSON number: null for NaN and infinities; 0.0 and -0.0 for zeros; otherwise the digits laid
// out positionally for exponents -6 < e <= 21 (a whole value ends in ".0"), else as d.ddde±x.
void append_number(std::string& out, double value);
void append_number(std::string& out, float value);
void append_number(std::string& out, std::uint64_t value);
void append_number(std::string& out, std::int64_t value);

// A small streaming writer that puts the commas in; keys and values are appended in call order.
class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& null();
    Writer& boolean(bool b);
    Writer& number(double v);
    Writer& number(float v);
    Writer& number(std::uint64_t v);
    Writer& number(std::int64_t v);
    Writer& number(std::uint32_t v) { return number(static_cast<std::uint64_t>(v)); }
    Writer& number(std::int32_t v) { return number(static_cast<std::int64_t>(v)); }
    // Appends already-encoded JSON as one value.
    Writer& raw(std::string_view json);

    const std::string& str() const& { return out_; }
    std::string str() && { return std::move(out_); }

private:
    void before_value();
    std::string out_;
    bool need_comma_ = false;
};

}  // namespace orvale::json
