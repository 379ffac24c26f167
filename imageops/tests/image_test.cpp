/*
 * Pins down the rules that the pixel loops rely on: how buffers are laid out, which rectangles a
 * view accepts and which status each refusal carries. Strides are in bytes throughout, and padded
 * sources are used so that code which ignores the stride reads wrong pixels. The last test fixes
 * the error texts and the position of certain kinds within the error's variant.
 */
#include "imageops/image.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imageops/error.h"
#include "test_support.h"

namespace imageops {
namespace {

using test::PaddedU8;
using test::status_of;

TEST(ImageBuffer, CreateFillsEveryPixelAndSetsTheStride) {
    auto u8 = ImageBuffer<std::uint8_t>::create(13, 3, 7);
    ASSERT_TRUE(u8);
    EXPECT_EQ(u8->size(), (ImageSize{13, 3}));
    EXPECT_EQ(u8->stride(), 13);
    EXPECT_THAT(u8->data(), ::testing::Each(7));
    // 13 × 3 = 39 elements, so a buffer created here has no padding between rows.
    EXPECT_EQ(u8->data().size(), 39u);

    auto f = ImageBuffer<float>::create(10, 2, -1.5f);
    ASSERT_TRUE(f);
    // Ten floats of 4 bytes each: the stride is in bytes, not elements.
    EXPECT_EQ(f->stride(), 40);
    EXPECT_THAT(f->data(), ::testing::Each(-1.5f));
    // Buffers start on a 64-byte boundary so that whole-vector loads line up with rows.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f->data().data()) % 64, 0u);
}

TEST(ImageBuffer, CreateRefusesSizesThatCannotBeHeld) {
    struct Case {
        std::int32_t w, h;
    };
    // The last width is 536870912; times 4 bytes that is 2147483648, one more than a signed 32-bit
    // stride can hold.
    for (auto c : {Case{0, 5}, Case{5, 0}, Case{-1, 3}, Case{3, -7},
                   // A float row this wide has a stride beyond the signed 32-bit range.
                   Case{std::numeric_limits<std::int32_t>::max() / 4 + 1, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        auto r = ImageBuffer<float>::create(c.w, c.h, 0.0f);
        EXPECT_EQ(status_of(r), status::size_err);
    }
#if !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)  // sanitizers abort on a request this large
    // As bytes, this width still fits the stride, so the size rules let it through. The request
    // for about 4.6e18 bytes then fails in the allocation, which has its own status.
    auto huge = ImageBuffer<std::uint8_t>::create(std::numeric_limits<std::int32_t>::max(),
                                                  std::numeric_limits<std::int32_t>::max(), 0);
    EXPECT_EQ(status_of(huge), status::mem_alloc_err);
#endif
}

TEST(ImageBuffer, FromU8ConvertsExactlyAndDropsTheSourceStride) {
    // Each source row has five bytes of padding after its three pixels; any of them leaking into
    // the result would break the list of six values below.
    PaddedU8 src(3, 2, 5, {0, 1, 255, 128, 254, 7});
    auto f = ImageBuffer<float>::from_u8(src.view());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), (ImageSize{3, 2}));
    EXPECT_EQ(f->stride(), 12);
    EXPECT_THAT(f->data(), ::testing::ElementsAre(0.0f, 1.0f, 255.0f, 128.0f, 254.0f, 7.0f));

    // A 3 × 2 view with stride 3 needs six bytes, and only four are there.
    const std::vector<std::uint8_t> short_data(4);
    EXPECT_EQ(status_of(ImageBuffer<float>::from_u8(ImageView<std::uint8_t>(short_data, 3, 3, 2))),
              status::size_err);
}

TEST(ImageView, SubViewStartsAtTheRequestedPixel) {
    PaddedU8 img(6, 4, 2);
    img.at(3, 2) = 42;
    img.at(5, 3) = 9;
    auto sub = img.view().sub_view({3, 2}, {3, 2});
    ASSERT_TRUE(sub);
    // The sub-view keeps its parent's stride of 6 + 2 = 8 bytes. Its pixel (2, 1) is therefore the
    // parent's (3 + 2, 2 + 1) = (5, 3), which holds 9.
    EXPECT_EQ(sub->stride(), 8);
    EXPECT_EQ(sub->row(0)[0], 42);
    EXPECT_EQ(sub->row(1)[2], 9);

    // A mutable sub-view shares the parent's pixels, so the write has to show up in the image
    // itself.
    auto mut = img.mut_view().sub_view({5, 3}, {1, 1});
    ASSERT_TRUE(mut);
    mut->row(0)[0] = 77;
    EXPECT_EQ(img.at(5, 3), 77);

    // Each case leaves the 6 × 4 image another way: columns 4 to 6, rows 3 to 4, and a start left
    // of column 0.
    for (auto [at, size] : {std::pair{Point{4, 0}, ImageSize{3, 1}}, std::pair{Point{0, 3}, ImageSize{1, 2}},
                            std::pair{Point{-1, 0}, ImageSize{1, 1}}}) {
        EXPECT_EQ(status_of(img.view().sub_view(at, size)), status::size_err) << at.x << "," << at.y;
    }
}

TEST(ImageView, CheckRefusesViewsThatDoNotHoldTheRectangle) {
    const std::vector<std::uint8_t> bytes(40);
    const std::vector<float> floats(40);
    struct Case {
        const char* name;
        Result<void> result;
        std::int32_t status;
    };
    // The last row needs only its pixels, not a full stride: stride 12 with four rows takes 3 × 12
    // + 4 = 40 bytes and just fits, while stride 10 with five rows takes 4 × 10 + 4 = 44 and is
    // refused. The floats occupy 160 bytes, and eleven rows at stride 16 would need 176. An
    // expected status of 0 means the view is accepted.
    const Case cases[] = {
        {"no data", check(ImageView<std::uint8_t>({}, 4, 4, 1), {4, 1}), status::null_ptr_err},
        {"empty rectangle", check(ImageView<std::uint8_t>(bytes, 4, 4, 4), {0, 4}), status::size_err},
        {"rectangle wider than view", check(ImageView<std::uint8_t>(bytes, 8, 4, 4), {5, 1}),
         status::size_err},
        {"rectangle taller than view", check(ImageView<std::uint8_t>(bytes, 8, 4, 4), {4, 5}),
         status::size_err},
        {"stride shorter than a row", check(ImageView<std::uint8_t>(bytes, 3, 4, 4), {4, 4}),
         status::step_err},
        {"zero stride", check(ImageView<std::uint8_t>(bytes, 0, 4, 4), {4, 4}), status::step_err},
        {"negative stride", check(ImageView<std::uint8_t>(bytes, -4, 4, 4), {4, 4}), status::step_err},
        {"float stride not whole elements", check(ImageView<float>(floats, 18, 4, 2), {4, 2}),
         status::step_err},
        {"float stride counted in elements", check(ImageView<float>(floats, 4, 4, 2), {4, 2}),
         status::step_err},
        {"data too short", check(ImageView<std::uint8_t>(bytes, 10, 4, 5), {4, 5}), status::size_err},
        {"last row short of a stride", check(ImageView<std::uint8_t>(bytes, 12, 4, 4), {4, 4}), 0},
        {"no float data", check(MutImageView<float>(std::span<float>(), 16, 4, 1), {4, 1}),
         status::null_ptr_err},
        {"float data too short", check(ImageView<float>(floats, 16, 4, 11), {4, 11}), status::size_err},
    };
    for (const auto& c : cases) EXPECT_EQ(status_of(c.result), c.status) << c.name;
}

TEST(ImageOpsError, TextsOfTheKinds) {
    auto e = status_error(status::size_err);
    EXPECT_EQ(e.to_text(), "IppStatusError: Incorrect value for data size");
    EXPECT_EQ(e.description(), "IppStatusError");
    EXPECT_EQ(e.to_debug_text(),
              "Error(IppStatusError(ippStsSizeErr), State { next_error: None, backtrace: None })");
    EXPECT_EQ(status_error(status::null_ptr_err).kind_debug_text(), "IppStatusError(ippStsNullPtrErr)");
    // A code without a known text still shows its number, so that the status is not lost in a log.
    EXPECT_EQ(status_error(12345).to_text(), "IppStatusError: Unknown status 12345");

    auto m = ImageOpsError::from_kind(MomentStateNotInitialized{});
    EXPECT_EQ(m.to_text(), "MomentStateNotInitialized");
    EXPECT_EQ(m.kind_debug_text(), "MomentStateNotInitialized");
    EXPECT_EQ(ImageOpsError::from_str("x").kind_debug_text(), "Msg(\"x\")");
    EXPECT_EQ(ImageOpsError::from_kind(MismatchedCompileRuntimeVersions{}).description(),
              "MismatchedCompileRuntimeVersions");
    // The kinds keep their order: Msg first, the library status second, the version mismatch last.
    EXPECT_EQ(e.kind().index(), 1u);
    EXPECT_EQ(ImageOpsError::from_kind(MismatchedCompileRuntimeVersions{}).kind().index(), 9u);
}

}  // namespace
}  // namespace imageops
