/*
 * Answers questions about pixel layouts from one constant table whose row index is the layout's
 * enumeration number. A check at compile time ties the row order to the enumeration, so info() can
 * index instead of search, and the size, the byte count and the printed name of a layout all come
 * from the row it returns. bayer8() goes the other way and scans the rows for a pattern. Nothing
 * here changes at run time.
 */
#include "grabline/pixel_format.h"

#include <array>
#include <cstddef>

#include "orvale/value_names.h"

namespace grabline {

namespace {

using K = PixelFormatKind;
using enum PixelFormatKind;
using enum BayerPattern;

// One row per layout, in the order of PixelFormatKind.
constexpr std::array<PixelFormatInfo, 22> table{{
    {.kind = RGB8, .name = "RGB8", .bits_per_sample = 8, .bits_per_pixel = 24},
    {.kind = RGBA8, .name = "RGBA8", .bits_per_sample = 8, .bits_per_pixel = 32},
    {.kind = RGB16, .name = "RGB16", .bits_per_sample = 16, .bits_per_pixel = 48},
    {.kind = RGBA16, .name = "RGBA16", .bits_per_sample = 16, .bits_per_pixel = 64},
    {.kind = BGR8, .name = "BGR8", .bits_per_sample = 8, .bits_per_pixel = 24},
    {.kind = BGRA8, .name = "BGRA8", .bits_per_sample = 8, .bits_per_pixel = 32},
    {.kind = BGR16, .name = "BGR16", .bits_per_sample = 16, .bits_per_pixel = 48},
    {.kind = BGRA16, .name = "BGRA16", .bits_per_sample = 16, .bits_per_pixel = 64},
    {.kind = MONO8, .name = "MONO8", .bits_per_sample = 8, .bits_per_pixel = 8},
    {.kind = MONO16, .name = "MONO16", .bits_per_sample = 16, .bits_per_pixel = 16},
    {.kind = BayerRGGB8, .name = "BayerRGGB8", .bits_per_sample = 8, .bits_per_pixel = 8, .bayer = RGGB},
    {.kind = BayerBGGR8, .name = "BayerBGGR8", .bits_per_sample = 8, .bits_per_pixel = 8, .bayer = BGGR},
    {.kind = BayerGBRG8, .name = "BayerGBRG8", .bits_per_sample = 8, .bits_per_pixel = 8, .bayer = GBRG},
    {.kind = BayerGRBG8, .name = "BayerGRBG8", .bits_per_sample = 8, .bits_per_pixel = 8, .bayer = GRBG},
    {.kind = BayerRGGB16, .name = "BayerRGGB16", .bits_per_sample = 16, .bits_per_pixel = 16, .bayer = RGGB},
    {.kind = BayerBGGR16, .name = "BayerBGGR16", .bits_per_sample = 16, .bits_per_pixel = 16, .bayer = BGGR},
    {.kind = BayerGBRG16, .name = "BayerGBRG16", .bits_per_sample = 16, .bits_per_pixel = 16, .bayer = GBRG},
    {.kind = BayerGRBG16, .name = "BayerGRBG16", .bits_per_sample = 16, .bits_per_pixel = 16, .bayer = GRBG},
    {.kind = YUV444, .name = "YUV444", .bits_per_sample = 8, .bits_per_pixel = 24},
    {.kind = YUV422, .name = "YUV422", .bits_per_sample = 8, .bits_per_pixel = 16},
    {.kind = YUV420, .name = "YUV420", .bits_per_sample = 8, .bits_per_pixel = 12},
    {.kind = YUV411, .name = "YUV411", .bits_per_sample = 8, .bits_per_pixel = 12},
}};

// Compares each row's kind with its index, as for YUV411, which is number 21 and sits in the last
// of the 22 rows. Two swapped rows make it false.
constexpr bool rows_in_kind_order() {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (static_cast<std::size_t>(table[i].kind) != i) return false;
    return true;
}
// This covers the rows present, not the enumeration: a layout added at the end of PixelFormatKind
// needs a row and a larger array size too, or info() answers with `unknown`.
static_assert(rows_in_kind_order(), "info() finds a layout's row by its number");

}  // namespace

// The reference is to static storage, so callers may keep it.
const PixelFormatInfo& info(PixelFormatKind kind) {
    // A number outside the enumeration (never made by this program) reads as a layout that no
    // reader accepts.
    static constexpr PixelFormatInfo unknown{
        .kind = K::MONO8, .name = "?", .bits_per_sample = 8, .bits_per_pixel = 0};
    // One comparison bounds the index: 21 reads the last row, 22 and above give `unknown`.
    auto i = static_cast<std::size_t>(kind);
    return i < table.size() ? table[i] : unknown;
}

PixelFormat bayer8(BayerPattern pattern) {
    // The sample size has to be tested as well, because each pattern stands in two rows, such as
    // BayerRGGB8 and BayerRGGB16.
    for (const auto& row : table)
        if (row.bayer == pattern && row.bits_per_sample == 8) return PixelFormat(row.kind);
    return PixelFormat(K::BayerBGGR8);  // not reached: every pattern has an 8-bit row
}

std::string_view bayer_pattern_name(BayerPattern pattern) { return orvale::name_of(pattern); }

std::uint64_t required_bytes(PixelFormat format, std::uint32_t width, std::uint32_t height,
                             std::uint32_t stride) {
    // Without this, height - 1 would wrap to 4294967295 and an empty image would seem to need a
    // huge buffer.
    if (height == 0) return 0;
    // Each row but the last takes a full stride; the last takes only its pixels. MONO16 at 3x2
    // with stride 8 needs 1 * 8 + 6 = 14 bytes. Widening before the multiplication keeps the
    // product from being cut to 32 bits.
    return std::uint64_t{height - 1} * stride + info(format).row_bytes(width);
}

// Usable as a C string only because the names are whole string literals, which end in a null byte.
const char* pixel_format_name(PixelFormatKind kind) { return info(kind).name.data(); }

std::string to_debug_text(Endianness e) { return e == Endianness::Little ? "Little" : "Big"; }

std::string to_debug_text(PixelFormat f) {
    std::string out(info(f).name);
    // The byte order is printed only where it matters: "MONO16(Big)", but plain "MONO8" whatever
    // its endianness member holds.
    if (f.has_endianness()) out += "(" + to_debug_text(f.endianness) + ")";
    return out;
}

}  // namespace grabline
