// Pixel layouts and the one table of their facts (sample size, bits per pixel, Bayer pattern)
// that every reader of frame bytes consults instead of switching over the layouts itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace grabline {

enum class Endianness : std::uint8_t { Little = 0, Big = 1 };

enum class PixelFormatKind : std::uint8_t {
    RGB8,
    RGBA8,
    RGB16,
    RGBA16,
    BGR8,
    BGRA8,
    BGR16,
    BGRA16,
    MONO8,
    MONO16,
    BayerRGGB8,
    BayerBGGR8,
    BayerGBRG8,
    BayerGRBG8,
    BayerRGGB16,
    BayerBGGR16,
    BayerGBRG16,
    BayerGRBG16,
    YUV444,
    YUV422,
    YUV420,
    YUV411,
};

// The colour-filter pattern of a Bayer mosaic, named by its first two rows.
enum class BayerPattern : std::uint8_t { RGGB, BGGR, GBRG, GRBG };
constexpr std::string_view value_name(BayerPattern p) {
    switch (p) {
        case BayerPattern::RGGB:
            return "RGGB";
        case BayerPattern::BGGR:
            return "BGGR";
        case BayerPattern::GBRG:
            return "GBRG";
        case BayerPattern::GRBG:
            return "GRBG";
    }
    return {};
}

// Ways of demosaicing a Bayer mosaic into RGB, numbered as libdc1394 numbers its methods (the
// binding checks the numbers against the library's own).
enum class BayerMethod : std::uint32_t {
    Nearest = 0,
    Simple = 1,
    Bilinear = 2,
    HqLinear = 3,
    Downsample = 4,
    EdgeSense = 5,
    Vng = 6,
    Ahd = 7,
};

// A pixel layout; the byte order is meaningful only for the 16-bit layouts.
struct PixelFormat {
    PixelFormatKind kind = PixelFormatKind::MONO8;
    Endianness endianness = Endianness::Little;

    constexpr PixelFormat() = default;
    constexpr PixelFormat(PixelFormatKind k, Endianness e = Endianness::Little) : kind(k), endianness(e) {}

    static constexpr PixelFormat mono8() { return {PixelFormatKind::MONO8}; }
    static constexpr PixelFormat mono16(Endianness e) { return {PixelFormatKind::MONO16, e}; }

    // Whether this layout's samples are 16-bit (and so carry a byte order).
    bool has_endianness() const;
    bool operator==(const PixelFormat& o) const {
        return kind == o.kind && (!has_endianness() || endianness == o.endianness);
    }
};

// What a layout is made of: one row of the table in pixel_format.cpp.
struct PixelFormatInfo {
    PixelFormatKind kind;
    std::string_view name;         // "MONO8", "BayerRGGB8", ...
    std::uint8_t bits_per_sample;  // 8 or 16; 16-bit samples carry a byte order
    std::uint8_t bits_per_pixel;   // in a row: 12 for the 4:2:0 and 4:1:1 layouts
    std::optional<BayerPattern> bayer{};

    // MONO8 and the 8-bit Bayer layouts: one byte per pixel, rows readable as a grey image.
    bool one_byte_per_pixel() const { return bits_per_pixel == 8; }
    // Bytes of one row of `width` pixels, without padding.
    std::uint64_t row_bytes(std::uint32_t width) const {
        return (std::uint64_t{width} * bits_per_pixel + 7) / 8;
    }
};

const PixelFormatInfo& info(PixelFormatKind kind);
inline const PixelFormatInfo& info(PixelFormat f) { return info(f.kind); }
inline bool PixelFormat::has_endianness() const { return info(kind).bits_per_sample == 16; }
inline bool one_byte_per_pixel(PixelFormat f) { return info(f).one_byte_per_pixel(); }

// The 8-bit Bayer layout with `pattern`.
PixelFormat bayer8(BayerPattern pattern);
// "RGGB", "BGGR", "GBRG" or "GRBG".
std::string_view bayer_pattern_name(BayerPattern pattern);

// The bytes that rows `stride` apart need: every row but the last at full stride, the last one
// only its own pixels; 0 for no rows. A buffer that holds fewer cannot be read as that image.
std::uint64_t required_bytes(PixelFormat format, std::uint32_t width, std::uint32_t height,
                             std::uint32_t stride);

// The layout's name ("MONO8", "BayerRGGB8", ...).
const char* pixel_format_name(PixelFormatKind kind);
// The printed form: the name, and "(Little)" or "(Big)" for 16-bit layouts.
std::string to_debug_text(PixelFormat f);
std::string to_debug_text(Endianness e);

}  // namespace grabline
