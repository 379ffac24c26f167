/*
 * Checks the layout table through its public functions: the facts of chosen rows, the way from a
 * Bayer pattern to its layout and back to its name, the answer for a number that is no layout, and
 * the bytes an image needs. Expected values are written out by hand, so a wrong row shows up as a
 * mismatch.
 */
#include "grabline/pixel_format.h"

#include <gtest/gtest.h>

#include "grabline/frame.h"

namespace grabline {
namespace {

using K = PixelFormatKind;

// The facts that the FMF writer, the JPEG conversion, the tracker and the camera back-end read
// from the table, for a layout of each family.
TEST(PixelFormatInfo, FactsOfEachFamily) {
    struct Case {
        K kind;
        bool one_byte_per_pixel;
        bool has_endianness;
        std::optional<BayerPattern> bayer;
        // Bytes for a row of ten pixels, which is 10 * bits_per_pixel / 8: 30 for RGB8 at 24 bits,
        // 15 for YUV411 at 12.
        std::uint64_t row_bytes_of_10;
    };
    const Case cases[] = {
        {K::MONO8, true, false, std::nullopt, 10},
        {K::MONO16, false, true, std::nullopt, 20},
        {K::BayerRGGB8, true, false, BayerPattern::RGGB, 10},
        {K::BayerBGGR8, true, false, BayerPattern::BGGR, 10},
        {K::BayerGBRG8, true, false, BayerPattern::GBRG, 10},
        {K::BayerGRBG8, true, false, BayerPattern::GRBG, 10},
        {K::BayerGRBG16, false, true, BayerPattern::GRBG, 20},
        {K::RGB8, false, false, std::nullopt, 30},
        {K::BGRA16, false, true, std::nullopt, 80},
        {K::YUV422, false, false, std::nullopt, 20},
        {K::YUV411, false, false, std::nullopt, 15},
    };
    for (const auto& c : cases) {
        const PixelFormatInfo& i = info(c.kind);
        SCOPED_TRACE(i.name);
        EXPECT_EQ(i.kind, c.kind);
        EXPECT_EQ(i.one_byte_per_pixel(), c.one_byte_per_pixel);
        EXPECT_EQ(PixelFormat(c.kind).has_endianness(), c.has_endianness);
        EXPECT_EQ(i.bayer, c.bayer);
        EXPECT_EQ(i.row_bytes(10), c.row_bytes_of_10);
    }
}

TEST(PixelFormatInfo, EveryPatternHasItsOwn8BitLayout) {
    for (auto p : {BayerPattern::RGGB, BayerPattern::BGGR, BayerPattern::GBRG, BayerPattern::GRBG}) {
        const PixelFormatInfo& i = info(bayer8(p));
        EXPECT_EQ(i.bayer, p);
        EXPECT_TRUE(i.one_byte_per_pixel());
        // Ties two sources of names together: the pattern's own name, put between "Bayer" and "8",
        // must spell the name in the table.
        EXPECT_EQ("Bayer" + std::string(bayer_pattern_name(p)) + "8", i.name);
    }
}

TEST(PixelFormatInfo, ANumberOutsideTheEnumerationIsNoReadableLayout) {
    const PixelFormatInfo& i = info(static_cast<K>(200));
    // The fallback row carries MONO8 as its kind, so only its 0 bits per pixel tell it from a real
    // one-byte layout.
    EXPECT_FALSE(i.one_byte_per_pixel());
    // The std::string makes this compare characters instead of pointers.
    EXPECT_EQ(pixel_format_name(static_cast<K>(200)), std::string("?"));
}

TEST(RequiredBytes, LastRowNeedsOnlyItsOwnPixels) {
    struct Case {
        PixelFormat format;
        std::uint32_t width, height, stride;
        std::uint64_t bytes;
    };
    // With stride 704 and width 640, the 64 padding bytes count for 479 rows and not for the last.
    const Case cases[] = {
        {PixelFormat::mono8(), 640, 480, 640, 640ull * 480},
        {PixelFormat::mono8(), 640, 480, 704, 704ull * 479 + 640},
        {PixelFormat::mono8(), 640, 0, 640, 0},
        {PixelFormat::mono16(Endianness::Big), 3, 2, 8, 8 + 6},
        {PixelFormat(K::BayerRGGB8), 1, 1, 1, 1},
        // No overflow: the product is taken in 64 bits.
        {PixelFormat::mono8(), 4294967295u, 4294967295u, 4294967295u,
         4294967294ull * 4294967295ull + 4294967295ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_debug_text(c.format) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        EXPECT_EQ(required_bytes(c.format, c.width, c.height, c.stride), c.bytes);
    }
    // The overload for a frame takes its size from the region, 4 wide and 3 high: two strides of 6
    // plus 4 bytes make 16.
    Frame f;
    f.roi = {0, 0, 4, 3};
    f.stride = 6;
    f.pixel_format = PixelFormat(K::BayerGBRG8);
    EXPECT_EQ(required_bytes(f), 6u * 2 + 4);
}

}  // namespace
}  // namespace grabline
