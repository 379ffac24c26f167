// Turning one camera frame into the bytes of a JPEG file: 8-bit grey frames as grey JPEGs,
// 8-bit Bayer frames demosaiced (bilinear) into RGB and then encoded in colour.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "grabline/frame.h"
#include "orvale/error.h"
#include "orvale/result.h"

namespace convert_image {

// The record of a failed demosaicing call: libdc1394's error code and its enumerator name
// ("DC1394_SUCCESS" for 0 down to "DC1394_BASLER_UNKNOWN_SFF_CHUNK" for -39).
struct BayerDecodeError {
    std::int32_t e = 0;
    std::string descr;
    // "Error { e: DC1394_FAILURE, descr: \"DC1394_FAILURE\" }".
    std::string to_debug_text() const;
};

// Kinds of convert_image::Error beyond the shared Msg and IoError.
struct BayerError {
    static constexpr std::string_view name = "BayerError";
    BayerDecodeError error;
    std::string text() const { return error.to_debug_text(); }
    std::string description() const { return "bayer decoding error"; }
    std::string debug_payload() const { return error.to_debug_text(); }
};
struct ConvertImageError {
    static constexpr std::string_view name = "ConvertImageError";
    std::string text_;
    std::string text() const { return text_; }
    std::string description() const { return text_; }
    std::string debug_payload() const { return orvale::debug_quote(text_); }
};

struct ErrorTag {};
using Error = orvale::BasicError<ErrorTag, orvale::Msg, orvale::IoError, BayerError, ConvertImageError>;

// The colour filter of a mosaic, and libdc1394's demosaicing methods (this component always
// uses Bilinear).
using ColorFilter = grabline::BayerPattern;
using BayerMethod = grabline::BayerMethod;

// The complete JPEG file of a MONO8 or 8-bit Bayer frame at `quality` (1 to 100; 0 counts as 1,
// above 100 as 100). The frame is not changed. Safe to call from any thread: each thread encodes
// with an Encoder of its own.
orvale::Result<std::vector<std::uint8_t>, Error> frame_to_jpeg(const grabline::Frame& frame,
                                                               std::uint8_t quality);

// A JPEG compressor and its output buffer, kept from one frame to the next: setting up a
// compressor and growing a buffer for every frame would cost as much as encoding a small frame.
// It owns both, so it moves but is not copied; a moved-from encoder is empty and sets up a new
// compressor when it is used again. Used by one thread at a time.
class Encoder {
public:
    Encoder() = default;
    Encoder(Encoder&& other) noexcept;
    Encoder& operator=(Encoder&& other) noexcept;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder();

    // As frame_to_jpeg, with this encoder.
    orvale::Result<std::vector<std::uint8_t>, Error> frame_to_jpeg(const grabline::Frame& frame,
                                                                   std::uint8_t quality);

private:
    orvale::Result<std::vector<std::uint8_t>, Error> encode(const std::uint8_t* pixels, std::uint32_t width,
                                                            std::uint32_t pitch, std::uint32_t height,
                                                            bool colour, std::uint8_t quality);
    void reset();

    void* handle_ = nullptr;  // the TurboJPEG compressor (a tjhandle)
    unsigned char* buffer_ = nullptr;
    unsigned long capacity_ = 0;
};

// A new RGB8 frame (three bytes R, G, B per pixel, stride 3 × width) demosaiced from an 8-bit
// Bayer frame with the bilinear method; number, region and timestamps are copied over.
orvale::Result<grabline::Frame, Error> bayer_to_rgb8(const grabline::Frame& frame);

// width × height × 3 bytes of RGB from `mosaic`, which must hold at least width × height bytes.
orvale::Result<std::vector<std::uint8_t>, BayerDecodeError> demosaic_bayer8(
    std::span<const std::uint8_t> mosaic, std::uint32_t width, std::uint32_t height, ColorFilter filter,
    BayerMethod method);

}  // namespace convert_image
