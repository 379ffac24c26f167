/*
 * Writes JSON straight into a string, without building a document first. The writer holds one flag
 * that says whether the next item needs a comma; each value or key consults it and then sets it
 * for what follows. It does not check nesting, so the caller must pair begin and end calls and
 * give each key exactly one value. Floating-point numbers are split into digits and a
 * decimal-point position and then laid out as plain or exponent notation.
 */
#include "orvale/json_writer.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

namespace orvale::json {

// An empty result means the byte has no two-character escape.
std::string_view short_escape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        default:
            return {};
    }
}

void append_string(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (std::string_view e = short_escape(c); !e.empty()) {
            out += e;
        } else if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

namespace {

// The digits of the Grisu2 method (as the JSON library implements it, in the value's own
// precision) and the decimal-point position.
template <class F>
Digits digits_of(F value) {
    char buf[32];
    int len = 0;
    int exp10 = 0;
    // grisu2 writes no terminating NUL, so the string is built from the length. For 12.5 it gives
    // digits "125" and exponent -1, hence point 2.
    nlohmann::detail::dtoa_impl::grisu2(buf, len, exp10, std::fabs(value));
    // grisu2 gives value = digits × 10^exp10; the layout wants 0.digits × 10^point.
    return Digits{std::string(buf, static_cast<std::size_t>(len)), exp10 + len};
}

void lay_out(std::string& out, bool negative, const Digits& d) {
    if (negative) out.push_back('-');
    const int n = static_cast<int>(d.digits.size());
    const int e = d.point;
    // Whole numbers are filled up with zeros and keep ".0", so that they still read as floating
    // point: "123" with point 5 gives 12300.0.
    if (n <= e && e <= 21) {
        out += d.digits;
        out.append(static_cast<std::size_t>(e - n), '0');
        // The limit of 21 makes 1e20 the last power of ten written out; 1e21 has point 22 and
        // takes the exponent form.
        out += ".0";
    } else if (0 < e && e < n) {
        out.append(d.digits, 0, static_cast<std::size_t>(e));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(e));
    } else if (-6 < e && e <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-e), '0');
        out += d.digits;
    } else {
        out.push_back(d.digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(d.digits, 1);
        }
        out.push_back('e');
        // One less than the point, since one digit now stands before the decimal point.
        out += std::to_string(e - 1);
    }
}

template <class F>
void append_float(std::string& out, F value) {
    // JSON has no NaN or infinity, so both become null. Zero is handled apart because grisu2 needs
    // a positive value; its sign is kept.
    if (!std::isfinite(value)) {
        out += "null";
    } else if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
    } else {
        lay_out(out, std::signbit(value), digits_of(value));
    }
}

}  // namespace

Digits shortest_digits(double value) { return digits_of(value); }
Digits shortest_digits(float value) { return digits_of(value); }

void append_number(std::string& out, double value) { append_float(out, value); }
void append_number(std::string& out, float value) { append_float(out, value); }
void append_number(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void append_number(std::string& out, std::int64_t value) { out += std::to_string(value); }

// Writes the comma that separates this item from the one before and assumes another may follow.
// Opening a container or writing a key clears the flag again, so the first member and the value
// after a colon get no comma.
void Writer::before_value() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
}
Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    need_comma_ = false;
    return *this;
}
Writer& Writer::end_object() {
    out_.push_back('}');
    // The closed container is itself an item of the one around it, so whatever comes next needs a
    // comma.
    need_comma_ = true;
    return *this;
}
Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    need_comma_ = false;
    return *this;
}
Writer& Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
    return *this;
}
Writer& Writer::key(std::string_view k) {
    before_value();
    append_string(out_, k);
    out_.push_back(':');
    need_comma_ = false;
    return *this;
}
Writer& Writer::string(std::string_view s) {
    before_value();
    append_string(out_, s);
    return *this;
}
Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}
Writer& Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}
Writer& Writer::number(double v) {
    before_value();
    append_number(out_, v);
    return *this;
}
Writer& Writer::number(float v) {
    before_value();
    append_number(out_, v);
    return *this;
}
Writer& Writer::number(std::uint64_t v) {
    before_value();
    append_number(out_, v);
    return *this;
}
Writer& Writer::number(std::int64_t v) {
    before_value();
    append_number(out_, v);
    return *this;
}
// The text is inserted unchecked; it must be exactly one complete JSON value, or the document
// around it breaks.
Writer& Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

}  // namespace orvale::json
