#include "dc1394/bayer.h"

#include <dc1394/conversions.h>

#include "dc1394/values.h"

namespace dc1394 {

using grabline::BayerMethod;

static_assert(static_cast<std::uint32_t>(BayerMethod::Nearest) == DC1394_BAYER_METHOD_NEAREST);
static_assert(static_cast<std::uint32_t>(BayerMethod::Bilinear) == DC1394_BAYER_METHOD_BILINEAR);
static_assert(static_cast<std::uint32_t>(BayerMethod::Ahd) == DC1394_BAYER_METHOD_AHD);

orvale::Result<std::vector<std::uint8_t>, DC1394Error> bayer_decoding_8bit(
    std::span<const std::uint8_t> mosaic, std::uint32_t width, std::uint32_t height,
    grabline::BayerPattern pattern, BayerMethod method) {
    // The bilinear routine writes outside its buffer on images under 2 rows or columns, and it
    // reads width × height bytes of mosaic whatever it is given.
    if (width < 2 || height < 2 || mosaic.size() < std::uint64_t{width} * height) {
        return orvale::fail(DC1394Error{DC1394_INVALID_ARGUMENT_VALUE});
    }
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3, 0);
    dc1394error_t status = dc1394_bayer_decoding_8bit(
        mosaic.data(), rgb.data(), width, height, static_cast<dc1394color_filter_t>(color_filter(pattern)),
        static_cast<dc1394bayer_method_t>(method));
    if (status != DC1394_SUCCESS) return orvale::fail(DC1394Error{static_cast<std::int32_t>(status)});
    return rgb;
}

}  // namespace dc1394
