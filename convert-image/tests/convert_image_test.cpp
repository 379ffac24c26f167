#include "convert_image/convert_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <thread>
#include <type_traits>

namespace {

using grabline::Frame;
using grabline::PixelFormat;
using grabline::PixelFormatKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A decoded JPEG, read back with TurboJPEG's decompressor.
struct Decoded {
    int width = 0;
    int height = 0;
    int components = 0;
    std::vector<std::uint8_t> pixels;  // packed rows, `components` bytes per pixel
    int at(int x, int y, int c = 0) const { return pixels[(std::size_t(y) * width + x) * components + c]; }
};

Decoded decode(const std::vector<std::uint8_t>& jpeg) {
    Decoded d;
    tjhandle h = tjInitDecompress();
    int subsamp = 0, colorspace = 0;
    EXPECT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsamp, &colorspace),
              0);
    d.components = colorspace == TJCS_GRAY ? 1 : 3;
    d.pixels.resize(std::size_t(d.width) * d.height * d.components);
    EXPECT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), d.pixels.data(), d.width, 0, d.height,
                            d.components == 1 ? TJPF_GRAY : TJPF_RGB, 0),
              0)
        << tjGetErrorStr2(h);
    tjDestroy(h);
    return d;
}

// A smooth grey pattern that JPEG keeps closely at high quality.
std::uint8_t grey_at(std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint8_t>((x + 2 * y) / 4 % 256);
}

Frame mono8(std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::uint8_t padding = 255) {
    Frame f;
    f.roi = {0, 0, width, height};
    f.stride = stride;
    f.pixel_format = PixelFormat::mono8();
    f.frame_number = 7;
    f.host_timestamp = {1'700'000'000, 250'000'000, 3600};
    f.image_data.assign(std::size_t(stride) * height, padding);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) f.image_data[std::size_t(y) * stride + x] = grey_at(x, y);
    return f;
}

struct Rgb {
    std::uint8_t r, g, b;
};

// A Bayer mosaic of one uniform colour: each site keeps the sample of its filter colour.
// `first_row` names the colours of the top-left 2×2 block, e.g. "RGGB".
Frame bayer_of_colour(PixelFormatKind kind, const char* layout, std::uint32_t width, std::uint32_t height,
                      Rgb c) {
    Frame f;
    f.roi = {0, 0, width, height};
    f.stride = width;
    f.pixel_format = PixelFormat(kind);
    f.image_data.resize(std::size_t(width) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            char site = layout[(y % 2) * 2 + (x % 2)];
            f.image_data[std::size_t(y) * width + x] = site == 'R' ? c.r : site == 'G' ? c.g : c.b;
        }
    }
    return f;
}

std::vector<std::uint8_t> jpeg_or_fail(const Frame& f, std::uint8_t q) {
    auto r = convert_image::frame_to_jpeg(f, q);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_debug_text());
    return r ? *r : std::vector<std::uint8_t>{};
}

TEST(FrameToJpeg, Mono8GivesAGreyJpegOfTheFrame) {
    Frame f = mono8(640, 480, 640);
    Decoded d = decode(jpeg_or_fail(f, 95));
    ASSERT_EQ(d.width, 640);
    ASSERT_EQ(d.height, 480);
    ASSERT_EQ(d.components, 1);
    // The pattern's wrap from 255 to 0 is a sharp edge, where JPEG rings by a few levels.
    int worst = 0;
    double total = 0;
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            int diff = std::abs(d.at(x, y) - grey_at(x, y));
            worst = std::max(worst, diff);
            total += diff;
        }
    }
    EXPECT_LE(worst, 10);
    EXPECT_LE(total / (640 * 480), 1.0);
}

// Rows are taken at the stride: with bright padding between rows, a sheared reading would put
// padding and wrong rows into the image and miss by far more than JPEG's error.
TEST(FrameToJpeg, Mono8WithPaddedRowsIsNotSheared) {
    Frame f = mono8(100, 60, 113);
    Decoded d = decode(jpeg_or_fail(f, 100));
    ASSERT_EQ(d.width, 100);
    ASSERT_EQ(d.height, 60);
    int worst = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 100; ++x) worst = std::max(worst, std::abs(d.at(x, y) - grey_at(x, y)));
    EXPECT_LE(worst, 3);
}

struct BayerCase {
    PixelFormatKind kind;
    const char* layout;
};

class BayerLayouts : public ::testing::TestWithParam<BayerCase> {};

// A uniform colour survives the bilinear demosaic exactly away from the borders, so the decoded
// centre shows whether each layout was read with its own colour filter (a wrong filter swaps or
// mixes red and blue).
TEST_P(BayerLayouts, GiveAnRgbJpegOfTheColour) {
    const Rgb colour{200, 110, 30};
    Frame f = bayer_of_colour(GetParam().kind, GetParam().layout, 64, 48, colour);
    Decoded d = decode(jpeg_or_fail(f, 100));
    ASSERT_EQ(d.width, 64);
    ASSERT_EQ(d.height, 48);
    ASSERT_EQ(d.components, 3);
    for (int y = 8; y < 40; y += 5) {
        for (int x = 8; x < 56; x += 7) {
            EXPECT_NEAR(d.at(x, y, 0), colour.r, 4) << x << "," << y;
            EXPECT_NEAR(d.at(x, y, 1), colour.g, 4) << x << "," << y;
            EXPECT_NEAR(d.at(x, y, 2), colour.b, 4) << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FrameToJpeg, BayerLayouts,
                         ::testing::Values(BayerCase{PixelFormatKind::BayerRGGB8, "RGGB"},
                                           BayerCase{PixelFormatKind::BayerBGGR8, "BGGR"},
                                           BayerCase{PixelFormatKind::BayerGBRG8, "GBRG"},
                                           BayerCase{PixelFormatKind::BayerGRBG8, "GRBG"}),
                         [](const auto& info) { return std::string(info.param.layout); });

TEST(FrameToJpeg, QualityIsClampedToTheEncodersRange) {
    Frame f = mono8(64, 64, 64);
    // Fine detail, so that quality makes a difference to the size.
    for (std::size_t i = 0; i < f.image_data.size(); ++i)
        f.image_data[i] = static_cast<std::uint8_t>(i * 37 % 251);
    auto q0 = jpeg_or_fail(f, 0), q1 = jpeg_or_fail(f, 1), q80 = jpeg_or_fail(f, 80),
         q99 = jpeg_or_fail(f, 99), q100 = jpeg_or_fail(f, 100), q255 = jpeg_or_fail(f, 255);
    EXPECT_EQ(q0, q1);
    EXPECT_EQ(q255, q100);
    EXPECT_LT(q1.size(), q80.size());
    EXPECT_LT(q80.size(), q99.size());
    for (const auto* j : {&q0, &q1, &q100, &q255}) {
        Decoded d = decode(*j);
        EXPECT_EQ(d.width, 64);
        EXPECT_EQ(d.height, 64);
        EXPECT_EQ(d.components, 1);
    }
    // At the top quality even this detail comes back within a few levels.
    Decoded best = decode(q255);
    int worst = 0;
    for (std::size_t i = 0; i < f.image_data.size(); ++i)
        worst = std::max(worst, std::abs(best.pixels[i] - f.image_data[i]));
    EXPECT_LE(worst, 4);
}

struct BadFrame {
    const char* name;
    Frame frame;
    const char* text;  // the start of the error text
};

Frame resized(Frame f, std::size_t size) {
    f.image_data.resize(size);
    return f;
}
Frame with_stride(Frame f, std::uint32_t stride) {
    f.stride = stride;
    return f;
}
Frame with_format(Frame f, PixelFormat p) {
    f.pixel_format = p;
    return f;
}

std::vector<BadFrame> bad_frames() {
    Frame bayer = bayer_of_colour(PixelFormatKind::BayerRGGB8, "RGGB", 16, 8, {1, 2, 3});
    Frame mono = mono8(16, 8, 20);
    return {
        {"mono16", with_format(mono, PixelFormat::mono16(grabline::Endianness::Big)),
         "unimplemented encoding MONO16(Big)"},
        {"rgb8", with_format(mono, PixelFormat(PixelFormatKind::RGB8)), "unimplemented encoding RGB8"},
        {"yuv422", with_format(mono, PixelFormat(PixelFormatKind::YUV422)), "unimplemented encoding YUV422"},
        {"bayer_with_stride", with_stride(resized(bayer, 17 * 8), 17),
         "unimplemented coversion from bayer mosaic with stride != width"},
        {"bayer_one_row", bayer_of_colour(PixelFormatKind::BayerGRBG8, "GRBG", 16, 1, {1, 2, 3}),
         "bayer mosaic too small"},
        {"bayer_one_column", bayer_of_colour(PixelFormatKind::BayerBGGR8, "BGGR", 1, 16, {1, 2, 3}),
         "bayer mosaic too small"},
        {"bayer_short_data", resized(bayer, 16 * 8 - 1), "frame data too short"},
        // The last row needs only `width` bytes, not a whole stride.
        {"mono_short_data", resized(mono, 7 * 20 + 15), "frame data too short"},
        {"mono_stride_below_width", with_stride(mono, 15),
         "unimplemented conversion from mono8 with stride < width"},
        {"mono_stride_zero", with_stride(mono, 0), "unimplemented conversion from mono8 with stride < width"},
    };
}

TEST(FrameToJpeg, RefusesFramesItCannotReadWithAMsgAndLeavesThemUnchanged) {
    for (const BadFrame& c : bad_frames()) {
        SCOPED_TRACE(c.name);
        Frame before = c.frame;
        auto r = convert_image::frame_to_jpeg(c.frame, 80);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<orvale::Msg>());
        EXPECT_THAT(r.error().to_text(), StartsWith(c.text));
        EXPECT_EQ(c.frame.image_data, before.image_data);
    }
}

TEST(FrameToJpeg, ShortestCompleteFramesAreAccepted) {
    Frame mono = resized(mono8(16, 8, 20), 7 * 20 + 16);
    EXPECT_TRUE(convert_image::frame_to_jpeg(mono, 80));
    Frame bayer = bayer_of_colour(PixelFormatKind::BayerRGGB8, "RGGB", 2, 2, {1, 2, 3});
    EXPECT_TRUE(convert_image::frame_to_jpeg(bayer, 80));
}

TEST(FrameToJpeg, EncoderFailureIsAnIoError) {
    Frame empty = mono8(0, 0, 0);
    auto r = convert_image::frame_to_jpeg(empty, 80);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<orvale::IoError>());
    // The next call on the same thread still works.
    EXPECT_TRUE(convert_image::frame_to_jpeg(mono8(8, 8, 8), 80));
}

// Each thread keeps its own encoder; concurrent calls must give the same bytes as a lone call.
TEST(FrameToJpeg, ThreadsEncodeIndependently) {
    Frame mono = mono8(320, 240, 320);
    Frame bayer = bayer_of_colour(PixelFormatKind::BayerGBRG8, "GBRG", 320, 240, {10, 200, 90});
    auto want_mono = jpeg_or_fail(mono, 80), want_bayer = jpeg_or_fail(bayer, 80);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto m = convert_image::frame_to_jpeg(mono, 80);
                auto b = convert_image::frame_to_jpeg(bayer, 80);
                if (!m || *m != want_mono || !b || *b != want_bayer) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// An encoder owns a compressor and a buffer; a copy would free both twice.
static_assert(!std::is_copy_constructible_v<convert_image::Encoder>);
static_assert(!std::is_copy_assignable_v<convert_image::Encoder>);
static_assert(std::is_nothrow_move_constructible_v<convert_image::Encoder>);

// A move hands the compressor and buffer over: the encoder moved into encodes with them, the
// moved-from one sets up its own again, and each is released once (a double free or a leak ends
// the sanitizer build, and a double free the allocator's own check).
TEST(Encoder, MovedEncodersKeepEncodingAndReleaseOnce) {
    const Frame small = mono8(64, 48, 64);
    convert_image::Encoder first;
    const std::vector<std::uint8_t> want = first.frame_to_jpeg(small, 90).value();

    convert_image::Encoder second(std::move(first));
    EXPECT_EQ(second.frame_to_jpeg(small, 90).value(), want);
    EXPECT_EQ(first.frame_to_jpeg(small, 90).value(), want);

    convert_image::Encoder third;
    ASSERT_TRUE(third.frame_to_jpeg(mono8(640, 480, 640), 90));
    third = std::move(second);  // releases third's own compressor and larger buffer
    EXPECT_EQ(third.frame_to_jpeg(small, 90).value(), want);
    convert_image::Encoder& same = third;
    third = std::move(same);  // a move onto itself keeps what it has
    EXPECT_EQ(third.frame_to_jpeg(small, 90).value(), want);
    EXPECT_EQ(second.frame_to_jpeg(small, 90).value(), want);
}

TEST(BayerToRgb8, MakesAnRgbFrameWithTheInputsCounters) {
    Frame f = bayer_of_colour(PixelFormatKind::BayerBGGR8, "BGGR", 6, 4, {90, 60, 30});
    f.frame_number = 42;
    f.roi = {10, 20, 6, 4};
    f.host_timestamp = {1'600'000'000, 5, -7200};
    f.device_timestamp = grabline::DateTime{1, 2, 0};
    auto r = convert_image::bayer_to_rgb8(f);
    ASSERT_TRUE(r) << r.error().to_debug_text();
    EXPECT_EQ(r->pixel_format, PixelFormat(PixelFormatKind::RGB8));
    EXPECT_EQ(r->stride, 18u);
    EXPECT_EQ(r->image_data.size(), 6u * 4 * 3);
    EXPECT_EQ(r->frame_number, 42u);
    EXPECT_EQ(r->roi, f.roi);
    EXPECT_EQ(r->host_timestamp, f.host_timestamp);
    EXPECT_EQ(r->device_timestamp, f.device_timestamp);
    // An inner pixel of a uniform mosaic comes back as the colour itself.
    const std::uint8_t* p = &r->image_data[(1 * 6 + 2) * 3];
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{90, 60, 30}));
}

// Missing colours are the mean of the nearest sites of that colour (bilinear), not a copy of one
// neighbour: the test mosaic's neighbours differ widely, so another method misses by far.
TEST(BayerToRgb8, InterpolatesMissingColoursBilinearly) {
    Frame f;
    f.roi = {0, 0, 12, 10};
    f.stride = 12;
    f.pixel_format = PixelFormat(PixelFormatKind::BayerRGGB8);
    auto m = [](int x, int y) { return (x * 37 + y * 91 + (x * y) % 7) % 256; };
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x) f.image_data.push_back(static_cast<std::uint8_t>(m(x, y)));
    auto r = convert_image::bayer_to_rgb8(f);
    ASSERT_TRUE(r) << r.error().to_debug_text();
    auto px = [&](int x, int y, int c) { return int(r->image_data[(std::size_t(y) * 12 + x) * 3 + c]); };
    for (int y = 2; y < 8; ++y) {
        for (int x = 2; x < 10; ++x) {
            SCOPED_TRACE(::testing::Message() << x << "," << y);
            double across = (m(x - 1, y) + m(x + 1, y)) / 2.0, down = (m(x, y - 1) + m(x, y + 1)) / 2.0;
            double cross = (m(x - 1, y) + m(x + 1, y) + m(x, y - 1) + m(x, y + 1)) / 4.0;
            double diagonal = (m(x - 1, y - 1) + m(x + 1, y - 1) + m(x - 1, y + 1) + m(x + 1, y + 1)) / 4.0;
            bool red_row = y % 2 == 0, even_col = x % 2 == 0;
            double want[3];
            if (red_row && even_col) {  // red site
                want[0] = m(x, y), want[1] = cross, want[2] = diagonal;
            } else if (!red_row && !even_col) {  // blue site
                want[0] = diagonal, want[1] = cross, want[2] = m(x, y);
            } else if (red_row) {  // green site between reds
                want[0] = across, want[1] = m(x, y), want[2] = down;
            } else {  // green site between blues
                want[0] = down, want[1] = m(x, y), want[2] = across;
            }
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(px(x, y, c), want[c], 1.0) << "channel " << c;
        }
    }
}

TEST(DemosaicBayer8, LibraryFailuresAndBadArgumentsAreReportedByName) {
    std::vector<std::uint8_t> mosaic(8 * 8, 0);
    auto bad_method = convert_image::demosaic_bayer8(mosaic, 8, 8, convert_image::ColorFilter::RGGB,
                                                     convert_image::BayerMethod(99));
    ASSERT_FALSE(bad_method);
    EXPECT_EQ(bad_method.error().e, -29);
    EXPECT_EQ(bad_method.error().descr, "DC1394_INVALID_BAYER_METHOD");

    for (auto [w, h, size] : {std::tuple{8u, 8u, 63u}, {1u, 8u, 64u}, {8u, 1u, 64u}}) {
        auto r = convert_image::demosaic_bayer8(std::span(mosaic).first(size), w, h,
                                                convert_image::ColorFilter::GRBG,
                                                convert_image::BayerMethod::Bilinear);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().descr, "DC1394_INVALID_ARGUMENT_VALUE");
    }
}

TEST(ConvertImageError, PrintedForms) {
    auto e = convert_image::Error::from_kind(convert_image::BayerError{{-26, "DC1394_INVALID_COLOR_FILTER"}});
    EXPECT_EQ(
        e.to_debug_text(),
        "Error(BayerError(Error { e: DC1394_INVALID_COLOR_FILTER, descr: \"DC1394_INVALID_COLOR_FILTER\" }), "
        "State { next_error: None, backtrace: None })");
    auto m = convert_image::frame_to_jpeg(mono8(4, 4, 4), 80);
    ASSERT_TRUE(m);
    auto unsupported =
        convert_image::frame_to_jpeg(with_format(mono8(4, 4, 4), PixelFormat(PixelFormatKind::BGR8)), 80);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().to_debug_text(),
              "Error(Msg(\"unimplemented encoding BGR8\"), State { next_error: None, backtrace: None })");
}

}  // namespace
