#include "grabline/frame.h"
#include "grabline/image_buffers.h"

#include <algorithm>
#include <limits>
#include <vector>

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

// A copied frame has image storage of its own, which goes back to the pool its original came
// from when the copy is released.
TEST(Frame, ACopysStorageIsItsOwnAndGoesBackToTheOriginalsPool) {
    ImageBufferPool pool;
    Frame a;
    a.image_data = pool.take(kImageBufferMinBytes);
    a.image_data.assign(kImageBufferMinBytes, 1);
    std::size_t copy_capacity = 0;
    {
        Frame b = a;
        b.image_data[0] = 9;
        EXPECT_EQ(a.image_data[0], 1);
        EXPECT_NE(b.image_data.data(), a.image_data.data());
        copy_capacity = b.image_data.capacity();
        EXPECT_EQ(pool.kept_bytes(), 0u);
    }
    EXPECT_EQ(pool.kept_bytes(), copy_capacity);
}

}  // namespace
}  // namespace grabline

namespace grabline {
namespace {

TEST(ImageBuffers, AReleasedFrameHandsItsStorageToTheNextFrameOfItsSize) {
    ImageBufferPool pool;
    const std::size_t bytes = kImageBufferMinBytes + 100;
    const std::uint8_t* storage = nullptr;
    std::size_t capacity = 0;
    {
        Frame f;
        f.image_data = pool.take(bytes);
        f.image_data.assign(bytes, 7);
        storage = f.image_data.data();
        capacity = f.image_data.capacity();
        Frame moved = std::move(f);  // a moved-from frame has nothing to hand back
        EXPECT_EQ(moved.image_data.data(), storage);
        EXPECT_EQ(pool.kept_bytes(), 0u);
    }
    EXPECT_EQ(pool.kept_bytes(), capacity);
    Frame next;
    next.image_data = pool.take(bytes);
    EXPECT_EQ(next.image_data.data(), storage);
    EXPECT_TRUE(next.image_data.empty());
    EXPECT_GE(next.image_data.capacity(), bytes);
    EXPECT_EQ(pool.kept_bytes(), 0u);
    // A frame assigned over hands its storage back as well.
    next = Frame();
    EXPECT_EQ(pool.kept_bytes(), capacity);
    // A larger request is not served from smaller storage; small storage is not kept at all.
    EXPECT_NE(pool.take(2 * bytes).data(), storage);
    const std::size_t kept = pool.kept_bytes();
    {
        ImageData small = pool.take(16);
        small.resize(16);
    }
    EXPECT_EQ(pool.kept_bytes(), kept);
}

// Storage that came from no pool goes to the process default, the pool the camera takes from.
TEST(ImageBuffers, StorageFromNoPoolGoesToTheProcessDefault) {
    ImageBufferPool& pool = ImageBufferPool::process_default();
    const std::size_t before = pool.kept_bytes();
    const std::uint8_t* storage = nullptr;
    {
        Frame f;
        f.image_data = std::vector<std::uint8_t>(kImageBufferMinBytes, 1);
        storage = f.image_data.data();
    }
    EXPECT_EQ(pool.kept_bytes(), before + kImageBufferMinBytes);
    EXPECT_EQ(pool.take(kImageBufferMinBytes).data(), storage);
}

// Reserved storage serves that many frames at once, and all of it is kept again when they are
// released, beyond the default limit.
TEST(ImageBuffers, ReservedStorageServesAndKeepsThatManyFrames) {
    ImageBufferPool pool;
    const std::size_t bytes = kImageBufferKeepBytes / 8 + 1;  // nine exceed the default limit
    const std::size_t count = 9;
    EXPECT_GE(pool.reserve(bytes, count), count);
    std::vector<ImageData> taken;
    for (std::size_t i = 0; i < count; ++i) taken.push_back(pool.take(bytes));
    std::vector<const std::uint8_t*> storage;
    for (auto& t : taken) storage.push_back(t.data());
    taken.clear();
    for (std::size_t i = 0; i < count; ++i) {
        taken.push_back(pool.take(bytes));
        EXPECT_NE(std::find(storage.begin(), storage.end(), taken.back().data()), storage.end()) << i;
    }
}

// Once reserved, the pool lends no storage beyond its reserve: try_take gives the reserved
// buffers, then none until one comes back. Storage from elsewhere (a plain take, a copy) does not
// make the pool's storage grow past the limit when it comes back: it is freed.
TEST(ImageBuffers, AReservedPoolLendsNothingBeyondItsReserve) {
    ImageBufferPool pool;
    const std::size_t bytes = kImageBufferMinBytes + 4096;
    ASSERT_EQ(pool.reserve(bytes, 3), 3u);
    std::vector<const std::uint8_t*> reserved;
    std::vector<ImageData> lent;
    for (int i = 0; i < 3; ++i) {
        auto d = pool.try_take(bytes);
        ASSERT_TRUE(d) << i;
        reserved.push_back(d->data());
        lent.push_back(std::move(*d));
    }
    EXPECT_FALSE(pool.try_take(bytes));
    EXPECT_EQ(pool.kept_bytes(), 0u);
    EXPECT_EQ(pool.lent_bytes(), 3 * bytes);

    // A copy and a plain take have storage of their own, beyond the limit; it is freed when it
    // comes back while the reserve is all lent.
    {
        ImageData copy = lent[0];
        ImageData plain = pool.take(bytes);
        EXPECT_EQ(std::find(reserved.begin(), reserved.end(), plain.data()), reserved.end());
    }
    EXPECT_EQ(pool.kept_bytes(), 0u);
    EXPECT_EQ(pool.lent_bytes(), 3 * bytes);
    EXPECT_FALSE(pool.try_take(bytes));

    // A buffer that comes back serves the next try_take; a moved buffer comes back once.
    ImageData moved = std::move(lent[1]);
    lent[1] = ImageData();
    EXPECT_EQ(pool.lent_bytes(), 3 * bytes);
    const std::uint8_t* back = moved.data();
    moved = ImageData();
    EXPECT_EQ(pool.kept_bytes(), bytes);
    EXPECT_EQ(pool.lent_bytes(), 2 * bytes);
    auto again = pool.try_take(bytes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data(), back);
    EXPECT_FALSE(pool.try_take(bytes));
}

// Buffers lent when the reserve is made count among it; a later reserve raises the limit.
TEST(ImageBuffers, AReserveCountsLentBuffersAndALargerOneRaisesTheLimit) {
    ImageBufferPool pool;
    const std::size_t bytes = kImageBufferMinBytes;
    // Before any reserve, try_take is not bounded.
    std::vector<ImageData> lent;
    for (int i = 0; i < 2; ++i) lent.push_back(*pool.try_take(bytes));
    EXPECT_EQ(pool.reserve(bytes, 3), 3u);
    EXPECT_EQ(pool.kept_bytes(), bytes);
    lent.push_back(*pool.try_take(bytes));
    EXPECT_FALSE(pool.try_take(bytes));
    lent.clear();
    EXPECT_EQ(pool.kept_bytes(), 3 * bytes);

    EXPECT_EQ(pool.reserve(bytes, 5), 5u);
    EXPECT_EQ(pool.kept_bytes(), 5 * bytes);
    for (int i = 0; i < 5; ++i) {
        auto d = pool.try_take(bytes);
        ASSERT_TRUE(d) << i;
        lent.push_back(std::move(*d));
    }
    EXPECT_FALSE(pool.try_take(bytes));
    // A smaller reserve later lowers nothing.
    EXPECT_EQ(pool.reserve(bytes, 2), 2u);
    lent.pop_back();
    EXPECT_TRUE(pool.try_take(bytes));
}

// A copy assigned over storage from a pool hands that storage back to its pool, as a move or a
// release does, and the bytes it takes are a copy in storage of their own.
TEST(ImageBuffers, ACopyAssignedOverStorageHandsItBack) {
    ImageBufferPool pool;
    ImageBufferPool other_pool;
    ImageData target = pool.take(2 * kImageBufferMinBytes);
    target.assign(2 * kImageBufferMinBytes, 1);
    const std::size_t capacity = target.capacity();
    ImageData source = other_pool.take(kImageBufferMinBytes);
    source.assign(kImageBufferMinBytes, 2);
    target = source;
    EXPECT_EQ(pool.kept_bytes(), capacity);
    EXPECT_EQ(target, source);
    EXPECT_NE(target.data(), source.data());
    // The copy's storage goes where the source's would: to the source's pool.
    const std::size_t copy_capacity = target.capacity();
    target = ImageData();
    EXPECT_EQ(other_pool.kept_bytes(), copy_capacity);
    EXPECT_EQ(pool.kept_bytes(), capacity);
}

}  // namespace
}  // namespace grabline
