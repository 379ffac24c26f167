/*
 * Ties the binding's own constants to libdc1394's at compile time and translates between
 * grabline's Bayer patterns and colour filter codes. Both directions scan the same small table, so
 * one row serves both.
 */
#include "dc1394/values.h"

#include <dc1394/dc1394.h>

#include <array>

namespace dc1394 {

// A constant that differs from its library counterpart stops the build here, before a wrong number
// can reach a camera.
static_assert(VIDEO_MODE_FORMAT7_0 == DC1394_VIDEO_MODE_FORMAT7_0);
static_assert(COLOR_CODING_MONO8 == DC1394_COLOR_CODING_MONO8);
static_assert(COLOR_CODING_MONO16 == DC1394_COLOR_CODING_MONO16);
static_assert(COLOR_CODING_RAW8 == DC1394_COLOR_CODING_RAW8);
static_assert(COLOR_FILTER_RGGB == DC1394_COLOR_FILTER_RGGB);
static_assert(COLOR_FILTER_GBRG == DC1394_COLOR_FILTER_GBRG);
static_assert(COLOR_FILTER_GRBG == DC1394_COLOR_FILTER_GRBG);
static_assert(COLOR_FILTER_BGGR == DC1394_COLOR_FILTER_BGGR);
static_assert(OFF == DC1394_OFF && ON == DC1394_ON);
static_assert(CAPTURE_POLICY_WAIT == DC1394_CAPTURE_POLICY_WAIT);
static_assert(CAPTURE_POLICY_POLL == DC1394_CAPTURE_POLICY_POLL);
static_assert(FEATURE_SHUTTER == DC1394_FEATURE_SHUTTER);
static_assert(FEATURE_GAIN == DC1394_FEATURE_GAIN);

namespace {

using grabline::BayerPattern;

struct FilterRow {
    BayerPattern pattern;
    ColorFilter filter;
};

// Each pattern and each filter appears once, which makes the two lookups inverses of each other.
constexpr std::array<FilterRow, 4> filters{{
    {.pattern = BayerPattern::RGGB, .filter = COLOR_FILTER_RGGB},
    {.pattern = BayerPattern::GBRG, .filter = COLOR_FILTER_GBRG},
    {.pattern = BayerPattern::GRBG, .filter = COLOR_FILTER_GRBG},
    {.pattern = BayerPattern::BGGR, .filter = COLOR_FILTER_BGGR},
}};

}  // namespace

ColorFilter color_filter(BayerPattern pattern) {
    for (const FilterRow& row : filters)
        if (row.pattern == pattern) return row.filter;
    return COLOR_FILTER_BGGR;  // not reached: the table holds every pattern
}

// A filter code may hold a number outside the four rows, so this direction can answer with nothing
// and the caller has to check.
std::optional<BayerPattern> bayer_pattern(ColorFilter filter) {
    for (const FilterRow& row : filters)
        if (row.filter == filter) return row.pattern;
    return std::nullopt;
}

}  // namespace dc1394
