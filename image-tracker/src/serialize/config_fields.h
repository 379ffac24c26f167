// The fields of the tracking configuration, described once (orvale/field_table.h): the YAML
// reader, the YAML writer and their tests walk these tables, so a new field is one row here (and
// its member). The row's position is the field's position in the YAML text, in the sequence form
// and as a numeric key; the member's type chooses how its value is read and written.
#pragma once

#include <array>
#include <cstdint>

#include "image_tracker/tracking_config.h"
#include "orvale/field_table.h"

namespace image_tracker {

using orvale::FieldOf;
using orvale::visit_field;

using ConfigField =
    FieldOf<TrackingConfig, bool, ContrastPolarity, float, std::uint8_t, std::uint16_t, Shape>;

inline constexpr auto kConfigFields = std::to_array<ConfigField>({
    {"do_update_background_model", &TrackingConfig::do_update_background_model},
    {"polarity", &TrackingConfig::polarity},
    {"alpha", &TrackingConfig::alpha},
    {"n_sigma", &TrackingConfig::n_sigma},
    {"bright_non_gaussian_cutoff", &TrackingConfig::bright_non_gaussian_cutoff},
    {"bright_non_gaussian_replacement", &TrackingConfig::bright_non_gaussian_replacement},
    {"bg_update_interval", &TrackingConfig::bg_update_interval},
    {"diff_threshold", &TrackingConfig::diff_threshold},
    {"threshold_fraction", &TrackingConfig::threshold_fraction},
    {"use_cmp", &TrackingConfig::use_cmp},
    {"max_num_points", &TrackingConfig::max_num_points},
    {"feature_window_size", &TrackingConfig::feature_window_size},
    {"clear_fraction", &TrackingConfig::clear_fraction},
    {"despeckle_threshold", &TrackingConfig::despeckle_threshold},
    {"valid_region", &TrackingConfig::valid_region},
});

using CircleField = FieldOf<CircleParams, std::uint16_t>;

inline constexpr auto kCircleFields = std::to_array<CircleField>({
    {"center_x", &CircleParams::center_x},
    {"center_y", &CircleParams::center_y},
    {"radius", &CircleParams::radius},
});

}  // namespace image_tracker
