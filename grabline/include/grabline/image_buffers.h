// Image storage that goes back to a pool when it is released, and the pool that keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace grabline {

// Storage smaller than this is not worth keeping; the pool's storage stays under
// kImageBufferKeepBytes until a reserve sets the pool's limit.
inline constexpr std::size_t kImageBufferMinBytes = 256 * 1024;
inline constexpr std::size_t kImageBufferKeepBytes = std::size_t{128} << 20;

class ImageData;

// Image storage kept for the next frames of the same size: a camera delivers hundreds of
// megabyte-sized images a second, which would otherwise come fresh from the system (a page fault
// per 4 KiB) each time. The pool's storage is what it keeps and what it has lent (storage of at
// least kImageBufferMinBytes taken from it and not yet back); storage that comes back is kept
// while that stays within the pool's limit, else freed. A take is served by the most recently
// kept buffer that is large enough, the likeliest still in cache. Safe from any thread. A pool
// must outlive the storage taken from it.
class ImageBufferPool {
public:
    ImageBufferPool();
    ~ImageBufferPool();
    ImageBufferPool(const ImageBufferPool&) = delete;
    ImageBufferPool& operator=(const ImageBufferPool&) = delete;

    // The pool of the camera module, and of storage that came from no pool. Never destroyed:
    // frames may be released by threads that outlive static destruction at process exit.
    static ImageBufferPool& process_default();

    // Empty storage with room for at least `bytes` bytes that comes back here when released:
    // kept storage when there is some, else new, whatever the limit.
    ImageData take(std::size_t bytes);

    // As take, but once a reserve has set the pool's limit, new storage only within it: none when
    // the pool's storage would go beyond it. For whoever copies frames into the pool.
    std::optional<ImageData> try_take(std::size_t bytes);

    // Makes the pool hold at least `count` buffers of at least `bytes` bytes each (lent ones
    // included), every page written once, and sets the pool's limit to them, never below an
    // earlier reserve's. Where the system has no memory left it stops there without an error, and
    // the limit is what the pool then holds and lends. Returns how many such buffers it has.
    std::size_t reserve(std::size_t bytes, std::size_t count);

    // The capacity of the storage the pool holds now.
    std::size_t kept_bytes() const;
    // The capacity of the storage it has lent out now.
    std::size_t lent_bytes() const;

private:
    friend class ImageData;
    // Takes back storage of which `lent` bytes were lent (0: storage that came from elsewhere),
    // and keeps it, emptied, when it is large enough to be worth keeping and the pool's storage
    // stays within the limit; else frees it.
    void keep(std::vector<std::uint8_t> buffer, std::size_t lent);

    struct State;
    std::unique_ptr<State> state_;
};

// The bytes of one image, read and written as a std::vector<std::uint8_t> with the members
// below. The storage goes back to its pool when it is released (destroyed, or assigned over):
// the pool it was taken from, else ImageBufferPool::process_default(). A copy has storage of its
// own, made fresh (not lent by the pool), which goes back to the same pool.
class ImageData {
public:
    using value_type = std::uint8_t;
    using iterator = std::vector<std::uint8_t>::iterator;
    using const_iterator = std::vector<std::uint8_t>::const_iterator;

    ImageData() = default;
    // Takes `bytes` and its storage.
    explicit ImageData(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    ImageData(const ImageData& other) : bytes_(other.bytes_), pool_(other.pool_) {}
    // Gives this storage back first, and takes a copy of `other`'s bytes in fresh storage.
    ImageData& operator=(const ImageData& other) {
        if (this != &other) *this = ImageData(other);
        return *this;
    }
    ImageData(ImageData&& other) noexcept
        : bytes_(std::move(other.bytes_)), pool_(other.pool_), lent_(std::exchange(other.lent_, 0)) {}
    // Gives this storage back first.
    ImageData& operator=(ImageData&& other) noexcept {
        if (this != &other) {
            give_back();
            bytes_ = std::move(other.bytes_);
            pool_ = other.pool_;
            lent_ = std::exchange(other.lent_, 0);
        }
        return *this;
    }
    // Gives this storage back first, and takes `bytes` and its storage.
    ImageData& operator=(std::vector<std::uint8_t>&& bytes) noexcept {
        give_back();
        bytes_ = std::move(bytes);
        return *this;
    }
    ~ImageData() { give_back(); }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::size_t capacity() const noexcept { return bytes_.capacity(); }
    iterator begin() noexcept { return bytes_.begin(); }
    iterator end() noexcept { return bytes_.end(); }
    const_iterator begin() const noexcept { return bytes_.begin(); }
    const_iterator end() const noexcept { return bytes_.end(); }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

    void assign(std::size_t count, std::uint8_t value) { bytes_.assign(count, value); }
    template <class It>
    void assign(It first, It last) {
        bytes_.assign(first, last);
    }
    void resize(std::size_t count) { bytes_.resize(count); }
    void resize(std::size_t count, std::uint8_t value) { bytes_.resize(count, value); }
    void push_back(std::uint8_t value) { bytes_.push_back(value); }
    void clear() noexcept { bytes_.clear(); }

    friend bool operator==(const ImageData& a, const ImageData& b) { return a.bytes_ == b.bytes_; }

private:
    friend class ImageBufferPool;
    ImageData(std::vector<std::uint8_t> bytes, ImageBufferPool* pool, std::size_t lent)
        : bytes_(std::move(bytes)), pool_(pool), lent_(lent) {}

    // Storage too small to keep, and not lent, is freed where it is, without a trip to the pool.
    void give_back() {
        if (lent_ > 0 || bytes_.capacity() >= kImageBufferMinBytes) hand_to_pool();
    }
    void hand_to_pool();

    std::vector<std::uint8_t> bytes_;
    // None: the process default.
    ImageBufferPool* pool_ = nullptr;
    // The capacity the pool counts as lent with this storage (0: not lent by a pool).
    std::size_t lent_ = 0;
};

}  // namespace grabline
