/*
 * Builds datagrams with build_datagram and checks them through the separate decoder in
 * testing_decoder, which throws on a wrong length, or by reading raw bytes at fixed offsets. The
 * point helper supplies detections with known values, with or without a slope. Header layout, name
 * limit, scaling by binning factor and the error for other factors are covered in turn. The last
 * test needs no datagram and checks the text forms of the two destination kinds.
 */
#include "lib/datagram.h"
#include "image_tracker/ros_messages.h"

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "datagram_decoder.h"

namespace image_tracker {
namespace {

Detection point(double x, double y, double area, bool with_slope) {
    Detection d;
    d.x = x;
    d.y = y;
    d.area = area;
    if (with_slope) d.slope_eccentricity = std::pair{0.75, 3.5};
    d.peak_x = static_cast<std::int32_t>(x);
    d.peak_y = static_cast<std::int32_t>(y);
    // Both values are exact in binary floating point, so widening them to the f64 fields loses
    // nothing and EXPECT_EQ can compare them.
    d.mean_at_peak = 12.5f;
    d.meansq_at_peak = 170.25f;
    d.peak_diff = 40;
    d.raw_value = 200;
    return d;
}

TEST(RealtimeDatagram, HeaderWithoutPoints) {
    std::vector<std::uint8_t> out;
    // The frame number is passed with 64 bits but its field holds 32: of 2^32 + 5 only the low
    // half, 5, arrives.
    ASSERT_TRUE(build_datagram(out, "cam_1", 1700000000.25, (std::uint64_t{1} << 32) + 5, {}, std::nullopt));
    ASSERT_EQ(out.size(), 58u);
    auto d = testing_decoder::decode(out);
    EXPECT_EQ(d.name, "cam_1");
    EXPECT_EQ(d.timestamp, 1700000000.25);
    EXPECT_EQ(d.frame_number, 5);
    EXPECT_EQ(d.points.size(), 0u);
    // The length byte and the five characters of cam_1 fill bytes 0 to 5, so the zero padding
    // starts at 6.
    for (std::size_t i = 6; i < 30; ++i) EXPECT_EQ(out[i], 0) << i;
    for (std::size_t i = 30; i < 38; ++i) EXPECT_EQ(out[i], 0) << i;
    for (std::size_t i = 54; i < 58; ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST(RealtimeDatagram, NameLengthLimits) {
    std::vector<std::uint8_t> out;
    // 29 characters fill the name field to its last byte with no terminator; one more is an error,
    // not a truncation.
    const std::string name29(29, 'n');
    ASSERT_TRUE(build_datagram(out, name29, 0, 0, {}, std::nullopt));
    EXPECT_EQ(out[0], 29);
    EXPECT_EQ(std::string(out.begin() + 1, out.begin() + 30), name29);
    auto r = build_datagram(out, std::string(30, 'n'), 0, 0, {}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<kind::InputTooLong>());
}

TEST(RealtimeDatagram, PointRecordsAndBinning) {
    const Detection pts[] = {point(10.5, 20.25, 300, true), point(3, 4, 50, false)};
    struct Case {
        std::optional<std::uint8_t> bins;
        double scale;
    };
    // A factor of 2 doubles coordinates and quadruples the area: x 10.5 becomes 21 and area 300
    // becomes 1200. Slope and eccentricity are ratios and stay unchanged.
    for (Case c : {Case{std::nullopt, 1}, Case{1, 1}, Case{2, 2}}) {
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(build_datagram(out, "c", 1.5, 7, pts, c.bins));
        ASSERT_EQ(out.size(), 58u + 2 * 58u);
        auto d = testing_decoder::decode(out);
        ASSERT_EQ(d.points.size(), 2u);
        const auto& p = d.points[0];
        EXPECT_EQ(p.x, 10.5 * c.scale);
        EXPECT_EQ(p.y, 20.25 * c.scale);
        EXPECT_EQ(p.area, 300 * c.scale * c.scale);
        EXPECT_EQ(p.slope, 0.75);
        EXPECT_EQ(p.eccentricity, 3.5);
        EXPECT_EQ(p.has_slope, 1);
        EXPECT_EQ(p.raw_value, 200);
        EXPECT_EQ(p.mean_at_peak, 12.5);
        EXPECT_EQ(p.meansq_at_peak, 170.25);
        // Without slope: the default quiet NaN at offsets 24 and 32 and 0 at offset 40.
        const std::uint8_t* rec = out.data() + 58 + 58;
        // The bit pattern is compared because a NaN is unequal even to itself.
        std::uint64_t bits;
        std::memcpy(&bits, rec + 24, 8);
        EXPECT_EQ(bits, 0x7ff8000000000000u);
        std::memcpy(&bits, rec + 32, 8);
        EXPECT_EQ(bits, 0x7ff8000000000000u);
        EXPECT_EQ(rec[40], 0);
    }
}

// The factor counts only when there is a point to scale, so the same call succeeds with an empty
// list.
TEST(RealtimeDatagram, OtherBinningFactorsFailOnlyWithPoints) {
    const Detection pts[] = {point(1, 1, 1, false)};
    for (std::uint8_t bins : {0, 3, 255}) {
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(build_datagram(out, "c", 0, 0, {}, bins));
        auto r = build_datagram(out, "c", 0, 0, pts, bins);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_text(), "not yet implemented");
    }
}

TEST(RealtimeDestination, TextsAndPrintedForms) {
    const AddrInfo ip = AddrInfoIP{"10.0.0.2", 8811};
    // The quotes tell the two forms apart: the address text keeps them as they are, the debug text
    // escapes them.
    const AddrInfo unix_path = AddrInfoUnixDomainSocket{"/tmp/coord \"rt\""};
    EXPECT_EQ(realtime_address_text(ip), "10.0.0.2:8811");
    EXPECT_EQ(realtime_address_text(unix_path), "file:///tmp/coord \"rt\"");
    EXPECT_EQ(to_debug_text(ip), "IpAddr(AddrInfoIP { host: \"10.0.0.2\", port: 8811 })");
    EXPECT_EQ(to_debug_text(unix_path),
              "UnixDomainSocket(AddrInfoUnixDomainSocket { filename: \"/tmp/coord \\\"rt\\\"\" })");
}

}  // namespace
}  // namespace image_tracker
