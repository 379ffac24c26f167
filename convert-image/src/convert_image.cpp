#include "convert_image/convert_image.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dc1394/bayer.h"
#include "dc1394/error.h"

namespace convert_image {

namespace {

using grabline::Frame;
using grabline::PixelFormatKind;

Error unimplemented_encoding(grabline::PixelFormat format) {
    return Error::from_string("unimplemented encoding " + grabline::to_debug_text(format));
}

// Whether `frame` holds every byte of its rows. A frame from the camera always does; one built
// elsewhere may not, and is refused rather than read past its end.
bool holds_all_rows(const Frame& frame) { return frame.image_data.size() >= grabline::required_bytes(frame); }

Error short_frame_error(const Frame& frame) {
    return Error::from_string("frame data too short: " + std::to_string(frame.image_data.size()) +
                              " bytes for " + std::to_string(frame.roi.height) + " rows of " +
                              std::to_string(frame.roi.width) + " pixels at stride " +
                              std::to_string(frame.stride));
}

Error encoder_error(std::string text) { return Error::from_kind(orvale::IoError::custom(std::move(text))); }

// The pattern of an 8-bit Bayer layout; nothing for any other layout.
std::optional<ColorFilter> bayer8_filter(grabline::PixelFormat format) {
    const grabline::PixelFormatInfo& info = grabline::info(format);
    if (!info.one_byte_per_pixel()) return std::nullopt;
    return info.bayer;
}

}  // namespace

std::string BayerDecodeError::to_debug_text() const {
    return "Error { e: " + dc1394::error_code_name(e) + ", descr: " + orvale::debug_quote(descr) + " }";
}

orvale::Result<std::vector<std::uint8_t>, BayerDecodeError> demosaic_bayer8(
    std::span<const std::uint8_t> mosaic, std::uint32_t width, std::uint32_t height, ColorFilter filter,
    BayerMethod method) {
    auto rgb = dc1394::bayer_decoding_8bit(mosaic, width, height, filter, method);
    if (!rgb)
        return orvale::fail(BayerDecodeError{rgb.error().code, dc1394::error_code_name(rgb.error().code)});
    return std::move(rgb).value();
}

orvale::Result<Frame, Error> bayer_to_rgb8(const Frame& frame) {
    if (frame.stride != frame.roi.width) {
        return orvale::fail(
            Error::from_str("unimplemented coversion from bayer mosaic with stride != width"));
    }
    auto filter = bayer8_filter(frame.pixel_format);
    if (!filter) return orvale::fail(unimplemented_encoding(frame.pixel_format));
    if (frame.roi.width < 2 || frame.roi.height < 2) {
        return orvale::fail(
            Error::from_string("bayer mosaic too small to demosaic: " + std::to_string(frame.roi.width) +
                               "x" + std::to_string(frame.roi.height) + " (needs at least 2x2)"));
    }
    if (!holds_all_rows(frame)) return orvale::fail(short_frame_error(frame));

    auto rgb =
        demosaic_bayer8(frame.image_data, frame.roi.width, frame.roi.height, *filter, BayerMethod::Bilinear);
    if (!rgb) return orvale::fail(Error::from_kind(BayerError{std::move(rgb).error()}));

    Frame out;
    out.image_data = std::move(rgb).value();
    out.frame_number = frame.frame_number;
    out.roi = frame.roi;
    out.stride = frame.roi.width * 3;
    out.device_timestamp = frame.device_timestamp;
    out.host_timestamp = frame.host_timestamp;
    out.pixel_format = grabline::PixelFormat(PixelFormatKind::RGB8);
    return out;
}

orvale::Result<std::vector<std::uint8_t>, Error> frame_to_jpeg(const Frame& frame, std::uint8_t quality) {
    thread_local Encoder encoder;
    return encoder.frame_to_jpeg(frame, quality);
}

Encoder::Encoder(Encoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      buffer_(std::exchange(other.buffer_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = std::exchange(other.handle_, nullptr);
        buffer_ = std::exchange(other.buffer_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

Encoder::~Encoder() { reset(); }

void Encoder::reset() {
    if (handle_) tjDestroy(handle_);
    tjFree(buffer_);
    handle_ = nullptr;
    buffer_ = nullptr;
    capacity_ = 0;
}

orvale::Result<std::vector<std::uint8_t>, Error> Encoder::frame_to_jpeg(const Frame& frame,
                                                                        std::uint8_t quality) {
    if (frame.pixel_format.kind == PixelFormatKind::MONO8) {
        // Rows are taken at the frame's stride, so padded rows are not sheared. A stride shorter
        // than a row would make rows overlap (and 0 would mean "packed" to the encoder).
        if (frame.stride < frame.roi.width) {
            return orvale::fail(Error::from_str("unimplemented conversion from mono8 with stride < width"));
        }
        if (!holds_all_rows(frame)) return orvale::fail(short_frame_error(frame));
        return encode(frame.image_data.data(), frame.roi.width, frame.stride, frame.roi.height, false,
                      quality);
    }
    if (bayer8_filter(frame.pixel_format)) {
        auto rgb = ORVALE_TRY(bayer_to_rgb8(frame));
        return encode(rgb.image_data.data(), rgb.roi.width, rgb.stride, rgb.roi.height, true, quality);
    }
    return orvale::fail(unimplemented_encoding(frame.pixel_format));
}

// Encodes `height` rows of `width` pixels, `pitch` bytes apart, into a new vector.
orvale::Result<std::vector<std::uint8_t>, Error> Encoder::encode(const std::uint8_t* pixels,
                                                                 std::uint32_t width, std::uint32_t pitch,
                                                                 std::uint32_t height, bool colour,
                                                                 std::uint8_t quality) {
    // TurboJPEG sizes are ints and JPEG sizes 16-bit; a frame too large for them is refused here
    // rather than wrapped.
    constexpr std::uint32_t kMax = 65535;
    if (width > kMax || height > kMax || pitch > static_cast<std::uint32_t>(INT32_MAX)) {
        return orvale::fail(Error::from_string("image too large for JPEG: " + std::to_string(width) + "x" +
                                               std::to_string(height)));
    }
    if (!handle_) {
        handle_ = tjInitCompress();
        if (!handle_) return orvale::fail(encoder_error(tjGetErrorStr2(nullptr)));
    }
    const int subsampling = colour ? TJSAMP_444 : TJSAMP_GRAY;
    unsigned long needed = tjBufSize(static_cast<int>(width), static_cast<int>(height), subsampling);
    if (needed == static_cast<unsigned long>(-1)) return orvale::fail(encoder_error(tjGetErrorStr2(nullptr)));
    if (capacity_ < needed) {
        tjFree(buffer_);
        buffer_ = tjAlloc(static_cast<int>(needed));
        capacity_ = buffer_ ? needed : 0;
        if (!buffer_) return orvale::fail(Error::from_kind(orvale::IoError::from_errno(ENOMEM)));
    }
    unsigned long size = capacity_;
    // TurboJPEG takes quality 1 to 100 and refuses anything else. The buffer is large enough for
    // the worst case, so TurboJPEG must not replace it.
    int rc = tjCompress2(handle_, pixels, static_cast<int>(width), static_cast<int>(pitch),
                         static_cast<int>(height), colour ? TJPF_RGB : TJPF_GRAY, &buffer_, &size,
                         subsampling, std::clamp<int>(quality, 1, 100), TJFLAG_NOREALLOC);
    if (rc != 0) {
        std::string text = tjGetErrorStr2(handle_);
        // Start afresh after a failure rather than trusting the compressor's state.
        reset();
        return orvale::fail(encoder_error(std::move(text)));
    }
    return std::vector<std::uint8_t>(buffer_, buffer_ + size);
}

}  // namespace convert_image
