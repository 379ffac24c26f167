#include "grabline/pixel_format.h"

#include <array>
#include <cstddef>

namespace grabline {

namespace {

using K = PixelFormatKind;
using B = BayerPattern;

// One row per layout, in the order of PixelFormatKind.
constexpr std::array<PixelFormatInfo, 22> table{{
    {K::RGB8, "RGB8", 8, 24, {}},
    {K::RGBA8, "RGBA8", 8, 32, {}},
    {K::RGB16, "RGB16", 16, 48, {}},
    {K::RGBA16, "RGBA16", 16, 64, {}},
    {K::BGR8, "BGR8", 8, 24, {}},
    {K::BGRA8, "BGRA8", 8, 32, {}},
    {K::BGR16, "BGR16", 16, 48, {}},
    {K::BGRA16, "BGRA16", 16, 64, {}},
    {K::MONO8, "MONO8", 8, 8, {}},
    {K::MONO16, "MONO16", 16, 16, {}},
    {K::BayerRGGB8, "BayerRGGB8", 8, 8, B::RGGB},
    {K::BayerBGGR8, "BayerBGGR8", 8, 8, B::BGGR},
    {K::BayerGBRG8, "BayerGBRG8", 8, 8, B::GBRG},
    {K::BayerGRBG8, "BayerGRBG8", 8, 8, B::GRBG},
    {K::BayerRGGB16, "BayerRGGB16", 16, 16, B::RGGB},
    {K::BayerBGGR16, "BayerBGGR16", 16, 16, B::BGGR},
    {K::BayerGBRG16, "BayerGBRG16", 16, 16, B::GBRG},
    {K::BayerGRBG16, "BayerGRBG16", 16, 16, B::GRBG},
    {K::YUV444, "YUV444", 8, 24, {}},
    {K::YUV422, "YUV422", 8, 16, {}},
    {K::YUV420, "YUV420", 8, 12, {}},
    {K::YUV411, "YUV411", 8, 12, {}},
}};

constexpr bool rows_in_kind_order() {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (static_cast<std::size_t>(table[i].kind) != i) return false;
    return true;
}
static_assert(rows_in_kind_order(), "info() finds a layout's row by its number");

}  // namespace

const PixelFormatInfo& info(PixelFormatKind kind) {
    // A number outside the enumeration (never made by this program) reads as a layout that no
    // reader accepts.
    static constexpr PixelFormatInfo unknown{K::MONO8, "?", 8, 0, {}};
    auto i = static_cast<std::size_t>(kind);
    return i < table.size() ? table[i] : unknown;
}

PixelFormat bayer8(BayerPattern pattern) {
    for (const auto& row : table)
        if (row.bayer == pattern && row.bits_per_sample == 8) return PixelFormat(row.kind);
    return PixelFormat(K::BayerBGGR8);  // not reached: every pattern has an 8-bit row
}

std::string_view bayer_pattern_name(BayerPattern pattern) {
    // In the order of BayerPattern.
    static constexpr std::array<std::string_view, 4> names{"RGGB", "BGGR", "GBRG", "GRBG"};
    auto i = static_cast<std::size_t>(pattern);
    return i < names.size() ? names[i] : "?";
}

std::uint64_t required_bytes(PixelFormat format, std::uint32_t width, std::uint32_t height,
                             std::uint32_t stride) {
    if (height == 0) return 0;
    return std::uint64_t{height - 1} * stride + info(format).row_bytes(width);
}

const char* pixel_format_name(PixelFormatKind kind) { return info(kind).name.data(); }

std::string to_debug_text(Endianness e) { return e == Endianness::Little ? "Little" : "Big"; }

std::string to_debug_text(PixelFormat f) {
    std::string out(info(f).name);
    if (f.has_endianness()) out += "(" + to_debug_text(f.endianness) + ")";
    return out;
}

}  // namespace grabline
