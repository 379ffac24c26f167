// Writing the configuration's YAML text. The layout is fixed (the browser shows it and CSV headers
// embed it), so it is produced here rather than by a general YAML emitter.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "image_tracker/tracking_config.h"
#include "orvale/value_names.h"
#include "serialize/config_fields.h"
#include "serialize/yaml_float.h"

namespace image_tracker {

std::string_view contrast_polarity_name(ContrastPolarity p) { return orvale::name_of(p); }

std::string yaml_float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0) return "0";  // negative zero included

    // The shortest round-trip digits in scientific form ("d.ddde±x"), laid out positionally.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    // value = 0.d1d2...dn × 10^point
    int point = exponent + 1;
    int n = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

namespace {

// A field's value after its name: ": " and the value, or, for a circle, its parameters as a
// nested mapping on the following lines.
void append_value(std::string& out, bool v) { out += v ? ": true" : ": false"; }
void append_value(std::string& out, float v) { out += ": " + yaml_float_text(static_cast<double>(v)); }
void append_value(std::string& out, std::uint8_t v) { out += ": " + std::to_string(v); }
void append_value(std::string& out, std::uint16_t v) { out += ": " + std::to_string(v); }
void append_value(std::string& out, ContrastPolarity v) {
    out += ": ";
    out += contrast_polarity_name(v);
}
void append_value(std::string& out, const Shape& v) {
    const auto* circle = std::get_if<CircleParams>(&v);
    if (!circle) {
        out += ": ";
        out += orvale::name_of(v);
        return;
    }
    out += ":\n  ";
    out += orvale::name_of(v);
    out += ':';
    for (const CircleField& field : kCircleFields) {
        out += "\n    ";
        out += field.name;
        visit_field(field, *circle, [&](const auto& value) { append_value(out, value); });
    }
}

}  // namespace

std::string tracking_config_to_yaml(const TrackingConfig& c) {
    std::string out = "---";
    for (const ConfigField& field : kConfigFields) {
        out += '\n';
        out += field.name;
        visit_field(field, c, [&](const auto& value) { append_value(out, value); });
    }
    return out;
}

}  // namespace image_tracker
