/*
 * Declares the tracker's one command-line option and turns its parsed value into a configuration;
 * both functions must spell the key "feature_window_size" alike.
 */
#include "image_tracker/tracking_config.h"
#include "lib/parse_int.h"

namespace image_tracker {

std::vector<CliArgDef> tracker_cli_args() {
    return {CliArgDef{"feature_window_size", "feature-window-size",
                      "The half length of side of window around detected feature", true, false}};
}

Result<TrackingConfig> tracking_config_from_args(const ParsedArgs& args) {
    TrackingConfig config;
    if (auto it = args.find("feature_window_size"); it != args.end()) {
        auto v = parse_unsigned<std::uint16_t>(it->second);
        // A bad value such as 65536 fails here instead of falling back to 10.
        if (!v) return orvale::fail(ImageTrackerError(v.error()));
        config.feature_window_size = *v;
    }
    return config;
}

}  // namespace image_tracker
