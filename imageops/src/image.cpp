/*
 * Validates view layouts, cuts sub-views out of larger views and allocates owned images. Both view
 * types pass through one layout check, which a sub-view request also runs on its parent before
 * computing an offset. An owned image is allocated raw, handed to its smart pointer at once and
 * then filled before it is returned. The explicit instantiations at the end provide these template
 * definitions to other sources.
 */
#include "imageops/image.h"

#include <limits>
#include <new>

#include "imageops/ops.h"

namespace imageops {

namespace {

// Used for both allocation and release: aligned delete must receive the alignment given to the
// matching new.
constexpr std::size_t buffer_alignment = 64;

// The checks shared by read-only and writable views.
template <class T>
Result<void> check_layout(const T* data, std::size_t len, std::int32_t stride, std::int32_t width,
                          std::int32_t height, ImageSize size) {
    if (data == nullptr) return orvale::fail(status_error(status::null_ptr_err));
    if (size.width < 1 || size.height < 1 || size.width > width || size.height > height) {
        return orvale::fail(status_error(status::size_err));
    }
    constexpr auto elem = static_cast<std::int64_t>(sizeof(T));
    // For float pixels and a width of 10, the stride must be a multiple of 4 and at least 40.
    // Whole elements also make the division below exact.
    if (stride <= 0 || stride % elem != 0 || stride < elem * size.width) {
        return orvale::fail(status_error(status::step_err));
    }
    // The last row needs only `size.width` elements, not a whole stride.
    const auto needed = (static_cast<std::int64_t>(size.height) - 1) * (stride / elem) + size.width;
    // The size check above keeps `needed` at 1 or more, so the unsigned cast preserves it. An
    // 8-bit 10 × 3 rectangle with stride 16 needs 2 × 16 + 10 = 42 elements.
    if (static_cast<std::uint64_t>(needed) > len) return orvale::fail(status_error(status::size_err));
    return {};
}

template <class View>
Result<View> make_sub_view(const View& v, Point at, ImageSize size) {
    // The sums are 64-bit so that a position plus a size near the 32-bit limit cannot wrap and
    // pass.
    if (at.x < 0 || at.y < 0 || static_cast<std::int64_t>(at.x) + size.width > v.width() ||
        static_cast<std::int64_t>(at.y) + size.height > v.height()) {
        return orvale::fail(status_error(status::size_err));
    }
    // Must precede the offset: subspan is undefined beyond the end of the data, and this proves
    // that the whole parent fits.
    ORVALE_TRY(check(v, v.size()));
    using Elem = typename decltype(v.data())::element_type;
    // Counted in elements, not bytes: a float view with stride 64 and `at` = (3, 2) gives 2 × 16 +
    // 3 = 35.
    const auto offset = static_cast<std::size_t>(at.y) * static_cast<std::size_t>(v.stride() / sizeof(Elem)) +
                        static_cast<std::size_t>(at.x);
    // Keeps the parent's stride and the data up to its end, so both views share the same pixels.
    return View(v.data().subspan(offset), v.stride(), size.width, size.height);
}

}  // namespace

template <Pixel T>
Result<void> check(const ImageView<T>& v, ImageSize size) {
    return check_layout(v.data().data(), v.data().size(), v.stride(), v.width(), v.height(), size);
}

template <Pixel T>
Result<void> check(const MutImageView<T>& v, ImageSize size) {
    return check_layout(v.data().data(), v.data().size(), v.stride(), v.width(), v.height(), size);
}

template <Pixel T>
Result<ImageView<T>> ImageView<T>::sub_view(Point at, ImageSize size) const {
    return make_sub_view(*this, at, size);
}

template <Pixel T>
Result<MutImageView<T>> MutImageView<T>::sub_view(Point at, ImageSize size) const {
    return make_sub_view(*this, at, size);
}

template <Pixel T>
void ImageBuffer<T>::AlignedFree::operator()(T* p) const noexcept {
    ::operator delete[](p, std::align_val_t{buffer_alignment});
}

template <Pixel T>
Result<ImageBuffer<T>> ImageBuffer<T>::create(std::int32_t width, std::int32_t height, T fill_value) {
    if (width < 1 || height < 1) return orvale::fail(status_error(status::size_err));
    // The stride must fit the signed 32-bit stride field.
    if (static_cast<std::int64_t>(width) * static_cast<std::int64_t>(sizeof(T)) >
        std::numeric_limits<std::int32_t>::max()) {
        return orvale::fail(status_error(status::size_err));
    }
    // The stride limit above bounds a row below 2^31 bytes, so the total byte count stays below
    // 2^62 and fits a 64-bit size_t.
    const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // With nothrow, exhausted memory shows up as null and becomes a status instead of an
    // exception.
    void* raw = ::operator new[](count * sizeof(T), std::align_val_t{buffer_alignment}, std::nothrow);
    if (raw == nullptr) return orvale::fail(status_error(status::mem_alloc_err));
    // From here the memory has an owner, so the early return of a failed fill releases it.
    std::unique_ptr<T[], AlignedFree> pixels(static_cast<T*>(raw));
    ImageBuffer image(std::move(pixels), ImageSize{width, height});
    ORVALE_TRY(imageops::fill(fill_value, image.mut_view(), image.size()));
    return image;
}

// The source is checked first, so an invalid view causes no allocation. The zero fill is only a
// placeholder that the conversion overwrites.
template <Pixel T>
Result<ImageBuffer<T>> ImageBuffer<T>::from_u8(
    const ImageView<std::uint8_t>& src) requires std::same_as<T, float> {
    ORVALE_TRY(check(src, src.size()));
    auto image = ORVALE_TRY(create(src.width(), src.height(), 0.0f));
    ORVALE_TRY(convert(src, image.mut_view(), src.size()));
    return image;
}

template class ImageView<std::uint8_t>;
template class ImageView<float>;
template class MutImageView<std::uint8_t>;
template class MutImageView<float>;
// The 8-bit image is instantiated member by member: instantiating the whole class would also ask
// for from_u8, which exists only for float images (clang refuses that).
template struct ImageBuffer<std::uint8_t>::AlignedFree;
template Result<ImageBuffer<std::uint8_t>> ImageBuffer<std::uint8_t>::create(std::int32_t, std::int32_t,
                                                                             std::uint8_t);
template class ImageBuffer<float>;
// `check` is a free function template, which the class instantiations above do not cover.
template Result<void> check(const ImageView<std::uint8_t>&, ImageSize);
template Result<void> check(const ImageView<float>&, ImageSize);
template Result<void> check(const MutImageView<std::uint8_t>&, ImageSize);
template Result<void> check(const MutImageView<float>&, ImageSize);

}  // namespace imageops
