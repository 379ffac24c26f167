#include "dc1394/values.h"

#include <dc1394/dc1394.h>

#include <array>
#include <utility>

namespace dc1394 {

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

constexpr std::array<std::pair<BayerPattern, ColorFilter>, 4> filters{{
    {BayerPattern::RGGB, COLOR_FILTER_RGGB},
    {BayerPattern::GBRG, COLOR_FILTER_GBRG},
    {BayerPattern::GRBG, COLOR_FILTER_GRBG},
    {BayerPattern::BGGR, COLOR_FILTER_BGGR},
}};

}  // namespace

ColorFilter color_filter(BayerPattern pattern) {
    for (const auto& [p, f] : filters)
        if (p == pattern) return f;
    return COLOR_FILTER_BGGR;  // not reached: the table holds every pattern
}

std::optional<BayerPattern> bayer_pattern(ColorFilter filter) {
    for (const auto& [p, f] : filters)
        if (f == filter) return p;
    return std::nullopt;
}

}  // namespace dc1394
