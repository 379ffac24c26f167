#include "grabline/frame.h"
#include "grabline/image_buffers.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

namespace grabline {
namespace {

TEST(PixelFormat, EqualityHonoursByteOrderOnlyFor16BitLayouts) {
    EXPECT_NE(PixelFormat::mono16(Endianness::Big), PixelFormat::mono16(Endianness::Little));
    EXPECT_EQ(PixelFormat(PixelFormatKind::MONO8, Endianness::Big),
              PixelFormat(PixelFormatKind::MONO8, Endianness::Little));
    EXPECT_NE(PixelFormat(PixelFormatKind::BayerRGGB16, Endianness::Big),
              PixelFormat(PixelFormatKind::BayerRGGB16, Endianness::Little));
    EXPECT_NE(PixelFormat(PixelFormatKind::BayerRGGB8), PixelFormat(PixelFormatKind::BayerBGGR8));
}

TEST(PixelFormat, PrintedForms) {
    struct Case {
        PixelFormat format;
        const char* text;
    };
    const Case cases[] = {
        {PixelFormat(PixelFormatKind::RGB8), "RGB8"},
        {PixelFormat(PixelFormatKind::MONO8, Endianness::Big), "MONO8"},
        {PixelFormat::mono16(Endianness::Big), "MONO16(Big)"},
        {PixelFormat::mono16(Endianness::Little), "MONO16(Little)"},
        {PixelFormat(PixelFormatKind::BayerGRBG16, Endianness::Little), "BayerGRBG16(Little)"},
        {PixelFormat(PixelFormatKind::BGRA16, Endianness::Big), "BGRA16(Big)"},
        {PixelFormat(PixelFormatKind::BayerGBRG8), "BayerGBRG8"},
        {PixelFormat(PixelFormatKind::YUV411), "YUV411"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_debug_text(c.format), c.text);
    EXPECT_EQ(static_cast<int>(PixelFormatKind::YUV411), 21);
}

TEST(FrameROI, PrintedForm) {
    EXPECT_EQ(to_debug_text(FrameROI{}), "FrameROI { xmin: 0, ymin: 0, width: 0, height: 0 }");
    EXPECT_EQ(to_debug_text(FrameROI{1, 2, 4294967295u, 480}),
              "FrameROI { xmin: 1, ymin: 2, width: 4294967295, height: 480 }");
}

TEST(NanosBetween, SignedDifferenceOrNoneWhenItDoesNotFit) {
    using Limits = std::numeric_limits<std::int64_t>;
    struct Case {
        const char* what;
        DateTime from, to;
        std::optional<std::int64_t> nanos;
    };
    const Case cases[] = {
        {"later", {1'700'000'000, 500'000'000, 0}, {1'700'000'001, 250'000'000, 0}, 750'000'000},
        {"earlier", {1'700'000'001, 250'000'000, 0}, {1'700'000'000, 500'000'000, 0}, -750'000'000},
        {"the offset does not count", {10, 0, 3600}, {10, 0, -3600}, 0},
        {"largest that fits", {0, 0, 0}, {9'223'372'036, 854'775'807, 0}, Limits::max()},
        {"fraction overflows", {0, 0, 0}, {9'223'372'036, 854'775'808, 0}, std::nullopt},
        {"seconds overflow as nanoseconds",
         {Limits::min() / 2, 0, 0},
         {Limits::max() / 2, 0, 0},
         std::nullopt},
        {"seconds overflow", {Limits::min(), 0, 0}, {Limits::max(), 0, 0}, std::nullopt},
        {"seconds overflow downward", {Limits::max(), 0, 0}, {-2, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nanos_between(c.from, c.to), c.nanos) << c.what;
}

TEST(Frame, CopyIsDeep) {
    Frame a;
    a.image_data = {1, 2, 3};
    Frame b = a;
    b.image_data[0] = 9;
    EXPECT_EQ(a.image_data[0], 1);
    EXPECT_FALSE(a.device_timestamp.has_value());
}

}  // namespace
}  // namespace grabline

namespace grabline {
namespace {

TEST(ImageBuffers, AReleasedFrameHandsItsStorageToTheNextFrameOfItsSize) {
    const std::size_t bytes = kImageBufferMinBytes + 100;
    const std::uint8_t* storage = nullptr;
    {
        Frame f;
        f.image_data = take_image_buffer(bytes);
        f.image_data.assign(bytes, 7);
        storage = f.image_data.data();
        Frame moved = std::move(f);  // a moved-from frame has nothing to hand back
        EXPECT_EQ(moved.image_data.data(), storage);
    }
    std::vector<std::uint8_t> next = take_image_buffer(bytes);
    EXPECT_EQ(next.data(), storage);
    EXPECT_TRUE(next.empty());
    EXPECT_GE(next.capacity(), bytes);
    // A larger request is not served from smaller storage; small storage is not kept at all.
    recycle_image_buffer(std::move(next));
    EXPECT_NE(take_image_buffer(2 * bytes).data(), storage);
    std::vector<std::uint8_t> small(16);
    recycle_image_buffer(std::move(small));
    EXPECT_EQ(small.size(), 16u);
}

// Reserved storage serves that many frames at once, and all of it is kept again when they are
// released, beyond the default limit.
TEST(ImageBuffers, ReservedStorageServesAndKeepsThatManyFrames) {
    const std::size_t bytes = kImageBufferKeepBytes / 8 + 1;  // nine exceed the default limit
    const std::size_t count = 9;
    EXPECT_GE(reserve_image_buffers(bytes, count), count);
    std::vector<std::vector<std::uint8_t>> taken;
    for (std::size_t i = 0; i < count; ++i) taken.push_back(take_image_buffer(bytes));
    std::vector<const std::uint8_t*> storage;
    for (auto& t : taken) storage.push_back(t.data());
    for (auto& t : taken) recycle_image_buffer(std::move(t));
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> again = take_image_buffer(bytes);
        EXPECT_NE(std::find(storage.begin(), storage.end(), again.data()), storage.end()) << i;
        taken[i] = std::move(again);
    }
    for (auto& t : taken) recycle_image_buffer(std::move(t));
}

}  // namespace
}  // namespace grabline
