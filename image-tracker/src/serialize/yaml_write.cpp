// Writing the configuration's YAML text. The layout is fixed (the browser shows it and CSV headers
// embed it), so it is produced here rather than by a general YAML emitter.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "image_tracker/tracking_config.h"
#include "serialize/yaml_float.h"

namespace image_tracker {

std::string_view contrast_polarity_name(ContrastPolarity p) {
    switch (p) {
        case ContrastPolarity::DetectLight: return "DetectLight";
        case ContrastPolarity::DetectDark: return "DetectDark";
        case ContrastPolarity::DetectAbsDiff: return "DetectAbsDiff";
    }
    return "DetectAbsDiff";
}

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

std::string tracking_config_to_yaml(const TrackingConfig& c) {
    std::string out = "---\n";
    auto entry = [&](std::string_view name, const std::string& value) {
        out += name;
        out += ": ";
        out += value;
        out += '\n';
    };
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    auto u = [](unsigned v) { return std::to_string(v); };
    auto f = [](float v) { return yaml_float_text(static_cast<double>(v)); };
    entry("do_update_background_model", b(c.do_update_background_model));
    entry("polarity", std::string(contrast_polarity_name(c.polarity)));
    entry("alpha", f(c.alpha));
    entry("n_sigma", f(c.n_sigma));
    entry("bright_non_gaussian_cutoff", u(c.bright_non_gaussian_cutoff));
    entry("bright_non_gaussian_replacement", u(c.bright_non_gaussian_replacement));
    entry("bg_update_interval", u(c.bg_update_interval));
    entry("diff_threshold", u(c.diff_threshold));
    entry("threshold_fraction", f(c.threshold_fraction));
    entry("use_cmp", b(c.use_cmp));
    entry("max_num_points", u(c.max_num_points));
    entry("feature_window_size", u(c.feature_window_size));
    entry("clear_fraction", f(c.clear_fraction));
    entry("despeckle_threshold", u(c.despeckle_threshold));
    if (const auto* circle = std::get_if<CircleParams>(&c.valid_region)) {
        out += "valid_region:\n  Circle:\n    center_x: " + u(circle->center_x) +
               "\n    center_y: " + u(circle->center_y) + "\n    radius: " + u(circle->radius);
    } else {
        out += "valid_region: Everything";
    }
    return out;
}

}  // namespace image_tracker
