// Demosaicing of 8-bit Bayer mosaics with libdc1394's routine.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dc1394/error.h"
#include "grabline/pixel_format.h"

namespace dc1394 {

// width × height × 3 bytes of RGB (row after row, no padding) demosaiced from `mosaic`, which is
// read as width × height bytes. A failure is libdc1394's status: a method it does not know, or
// DC1394_INVALID_ARGUMENT_VALUE for a mosaic under 2 × 2 pixels or shorter than width × height,
// which the routine would read or write past.
orvale::Result<std::vector<std::uint8_t>, DC1394Error> bayer_decoding_8bit(
    std::span<const std::uint8_t> mosaic, std::uint32_t width, std::uint32_t height,
    grabline::BayerPattern pattern, grabline::BayerMethod method);

}  // namespace dc1394
