#include "dc1394/values.h"

#include <gtest/gtest.h>

#include "dc1394/error.h"

namespace dc1394 {
namespace {

// Each pattern maps to the filter that libdc1394 names after it, and back.
TEST(BayerFilters, EachPatternIsTheFilterOfItsName) {
    using grabline::BayerPattern;
    for (auto p : {BayerPattern::RGGB, BayerPattern::BGGR, BayerPattern::GBRG, BayerPattern::GRBG}) {
        const std::string name(grabline::bayer_pattern_name(p));
        SCOPED_TRACE(name);
        EXPECT_EQ(color_filter_name(color_filter(p)), "DC1394_COLOR_FILTER_" + name);
        EXPECT_EQ(bayer_pattern(color_filter(p)), p);
    }
    EXPECT_EQ(bayer_pattern(511), std::nullopt);
    EXPECT_EQ(bayer_pattern(516), std::nullopt);
}

}  // namespace
}  // namespace dc1394
