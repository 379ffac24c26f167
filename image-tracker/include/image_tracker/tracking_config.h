// The tracker's settings, their command-line option and their YAML text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image_tracker/error.h"
#include "orvale/result.h"

namespace image_tracker {

// Which difference between the frame and the background the detector searches.
enum class ContrastPolarity : std::uint8_t { DetectLight = 0, DetectDark = 1, DetectAbsDiff = 2 };
// Its names in the YAML text (orvale/value_names.h).
constexpr std::string_view value_name(ContrastPolarity p) {
    switch (p) {
        case ContrastPolarity::DetectLight:
            return "DetectLight";
        case ContrastPolarity::DetectDark:
            return "DetectDark";
        case ContrastPolarity::DetectAbsDiff:
            return "DetectAbsDiff";
    }
    return {};
}

struct CircleParams {
    static constexpr std::string_view name = "Circle";  // its name as a Shape
    std::uint16_t center_x = 0;
    std::uint16_t center_y = 0;
    std::uint16_t radius = 0;
    friend bool operator==(const CircleParams&, const CircleParams&) = default;
};

// The part of the frame in which points may be found: everything, or the pixels strictly inside
// a circle. Each alternative carries its name in the YAML text (orvale/value_names.h).
struct Everything {
    static constexpr std::string_view name = "Everything";
    friend bool operator==(const Everything&, const Everything&) = default;
};
using Shape = std::variant<Everything, CircleParams>;

struct TrackingConfig {
    bool do_update_background_model = true;
    ContrastPolarity polarity = ContrastPolarity::DetectAbsDiff;
    float alpha = 0.01f;  // carried only; the background uses a fixed weight
    float n_sigma = 7.0f;
    std::uint8_t bright_non_gaussian_cutoff = 255;
    std::uint8_t bright_non_gaussian_replacement = 5;
    std::uint16_t bg_update_interval = 100;
    std::uint8_t diff_threshold = 5;
    float threshold_fraction = 0.5f;  // carried only
    bool use_cmp = true;
    std::uint16_t max_num_points = 5;
    std::uint16_t feature_window_size = 10;
    float clear_fraction = 0.3f;
    std::uint8_t despeckle_threshold = 5;
    Shape valid_region = Everything{};

    // Field-wise equality; floats compare by value, so a NaN field never equals itself.
    friend bool operator==(const TrackingConfig&, const TrackingConfig&) = default;
};

// One command-line option definition that the application adds to its parser.
struct CliArgDef {
    std::string name;       // key of the value in the parse result, and its name in the help
    std::string long_name;  // without the leading "--"
    std::string help;
    bool takes_value = true;
    bool required = false;
};

// The tracker's options: only --feature-window-size, with no default in the parser.
std::vector<CliArgDef> tracker_cli_args();

// The values of the options that were given, keyed by their argument name.
using ParsedArgs = std::map<std::string, std::string, std::less<>>;

// The default configuration with `feature_window_size` from the parse result (10 when absent);
// a value that is not an unsigned 16-bit decimal number gives a ParseIntError kind.
orvale::Result<TrackingConfig, ImageTrackerError> tracking_config_from_args(const ParsedArgs& args);

// The YAML text of a configuration: "---", then one "name: value" line per field in declared
// order, no line break after the last line.
std::string tracking_config_to_yaml(const TrackingConfig& config);

// A reading failure: one line that the browser shows as it is.
struct YamlError {
    std::string description;
    const std::string& to_text() const { return description; }
};

// The longest configuration text the reader parses; a longer one is refused before parsing. The
// text comes from any page, and its default form is under 500 bytes.
inline constexpr std::size_t kMaxYamlTextBytes = 64 * 1024;

// Reads a configuration from YAML text (a mapping of every field, or a sequence of every field's
// value in declared order). A text longer than kMaxYamlTextBytes is refused, and so is a text
// of more than one document, before its first document is read.
orvale::Result<TrackingConfig, YamlError> tracking_config_from_yaml(std::string_view text);

// The printed name of a polarity; "?" for a number outside the enumeration.
std::string_view contrast_polarity_name(ContrastPolarity p);

}  // namespace image_tracker
