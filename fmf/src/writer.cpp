#include "fmf/writer.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "orvale/thread_end.h"
#include "orvale/unique_fd.h"
#include "writeback.h"

namespace fmf {

namespace {

using grabline::Frame;
using grabline::PixelFormat;

constexpr std::uint32_t kVersion = 3;

// How often the count timer stores a changed frame count in the header, whether frames keep
// coming or have paused. Each store names the whole frames written to the file by then and waits
// for nothing the disk does.
constexpr auto kCountTimerInterval = std::chrono::milliseconds(20);

// How many pieces go into one vectored write.
constexpr std::size_t kBatch = IOV_MAX;

// The header's name of a layout: "MONO8", or "RAW8:" and the pattern of an 8-bit Bayer mosaic;
// nothing for a layout the format does not take.
std::optional<std::string> format_string(PixelFormat format) {
    const grabline::PixelFormatInfo& info = grabline::info(format);
    if (!info.one_byte_per_pixel()) return std::nullopt;
    if (!info.bayer) return std::string(info.name);
    return "RAW8:" + std::string(grabline::bayer_pattern_name(*info.bayer));
}

template <class T>
void put_le(std::vector<std::uint8_t>& out, T value) {
    static_assert(std::is_unsigned_v<T>);
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

template <class T>
std::array<std::uint8_t, sizeof(T)> le_bytes(T value) {
    std::array<std::uint8_t, sizeof(T)> out{};
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

FMFError io_error(int errnum) { return FMFError::from_kind(Io{orvale::IoError::from_errno(errnum)}); }

FMFError write_zero_error() {
    return FMFError::from_kind(Io{orvale::IoError::custom("failed to write whole buffer")});
}

// Writes every byte of `pieces`, repeating writes that are interrupted or cut short. Pieces are
// handed to the system in batches of at most kBatch. `written` counts the bytes that reached the
// file, also when it fails.
template <class PieceAt>
orvale::Result<void, FMFError> write_pieces(int fd, std::size_t count, PieceAt piece_at,
                                            std::array<iovec, kBatch>& batch, std::uint64_t& written) {
    std::size_t next = 0;
    while (next < count) {
        std::size_t filled = 0;
        for (; next < count && filled < kBatch; ++next) {
            iovec piece = piece_at(next);
            // Empty pieces are left out: a write of nothing returns 0, which would read as failure.
            if (piece.iov_len != 0) batch[filled++] = piece;
        }
        iovec* pending = batch.data();
        std::size_t left = filled;
        while (left > 0) {
            ssize_t n = ::writev(fd, pending, static_cast<int>(left));
            if (n < 0) {
                if (errno == EINTR) continue;
                return orvale::fail(io_error(errno));
            }
            if (n == 0) return orvale::fail(write_zero_error());
            written += static_cast<std::uint64_t>(n);
            auto done = static_cast<std::size_t>(n);
            while (left > 0 && done >= pending->iov_len) {
                done -= pending->iov_len;
                ++pending;
                --left;
            }
            if (left > 0) {
                pending->iov_base = static_cast<std::uint8_t*>(pending->iov_base) + done;
                pending->iov_len -= done;
            }
        }
    }
    return {};
}

orvale::Result<void, FMFError> pwrite_all(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return orvale::fail(io_error(errno));
        }
        if (n == 0) return orvale::fail(write_zero_error());
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return {};
}

}  // namespace

struct FMFWriter::State {
    orvale::UniqueFd fd;
    std::uint64_t row_bytes = 0;
    std::uint64_t frame_count_offset = 0;
    std::uint64_t frame_count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat pixel_format;
    TimestampSource timestamp_source = TimestampSource::HostTimestamps;

    // The file's length up to the end of the last whole frame. A chunk written only in part is
    // cut back to it, so the file always ends with a whole frame.
    std::uint64_t whole_length = 0;
    // Set once a chunk written only in part could not be cut back: a later chunk would start in
    // the middle of a frame and shift every frame after it, so the file takes no more frames.
    bool broken = false;

    std::array<iovec, kBatch> batch{};

    // Write-back as the file grows, on the writing thread.
    std::optional<detail::FileWriteback> writeback;

    // The frames whose bytes are all in the file, published after each whole frame for the timer
    // and for seal (frame_count belongs to the writing thread).
    std::atomic<std::uint64_t> written_count{0};
    // Once set, the file takes no more frames and its count is not stored again.
    std::atomic<bool> sealed{false};
    // Orders the stores of the count (the timer's and seal's); held for one positioned write.
    // stored_count is the count last stored; close stores the final one once the timer has
    // ended, so the stored count never goes back.
    std::mutex store_mutex;
    std::uint64_t stored_count = 0;

    std::mutex timer_mutex;
    std::condition_variable timer_wake;
    bool timer_stop = false;
    std::thread timer;

    ~State() { close(); }

    // Writes the header to `fd`, which the state takes over, and starts the count timer; on a
    // failure the descriptor is closed.
    static orvale::Result<std::unique_ptr<State>, FMFError> start(orvale::UniqueFd fd, std::uint32_t width,
                                                                  std::uint32_t height,
                                                                  PixelFormat pixel_format,
                                                                  TimestampSource timestamp_source);

    // Whether the file takes `frame`: nothing after a chunk that could not be cut back, and only
    // frames of its size and layout. Rows are read at the frame's stride in the file's layout; a
    // frame that holds less than that needs is refused rather than read past its end.
    orvale::Result<void, FMFError> takes(const Frame& frame) const {
        if (sealed.load(std::memory_order_acquire))
            return orvale::fail(FMFError::from_str("the file is sealed; it takes no more frames"));
        if (broken) {
            return orvale::fail(FMFError::from_str(
                "an earlier frame was written only in part; the file takes no more frames"));
        }
        if (frame.roi.width != width || frame.roi.height != height || frame.stride < row_bytes ||
            frame.image_data.size() < grabline::required_bytes(pixel_format, width, height, frame.stride)) {
            return orvale::fail(FMFError::from_kind(UnexpectedSize{}));
        }
        if (!(frame.pixel_format == pixel_format))
            return orvale::fail(FMFError::from_kind(UnexpectedEncoding{}));
        return {};
    }

    // Appends the chunk of `frame` and counts it. The timestamp and the rows go out in vectored
    // writes; rows that lie back to back in the frame are one piece, padded rows one piece each,
    // so the padding never reaches the file.
    orvale::Result<void, FMFError> append_chunk(const Frame& frame, double timestamp) {
        auto stamp = le_bytes(std::bit_cast<std::uint64_t>(timestamp));
        const bool packed = frame.stride == row_bytes;
        const std::size_t pieces = 1 + (packed ? 1 : height);
        // iovec has no const form; writev only reads through it.
        auto* data = const_cast<std::uint8_t*>(frame.image_data.data());
        auto piece_at = [&](std::size_t i) -> iovec {
            if (i == 0) return {stamp.data(), stamp.size()};
            if (packed) return {data, static_cast<std::size_t>(row_bytes * height)};
            return {data + (i - 1) * std::size_t{frame.stride}, static_cast<std::size_t>(row_bytes)};
        };
        std::uint64_t written = 0;
        auto wrote = write_pieces(fd.get(), pieces, piece_at, batch, written);
        if (!wrote) {
            if (written > 0) cut_back_to_whole_length();
            return wrote;
        }
        whole_length += written;
        ++frame_count;
        return {};
    }

    // A full disk stops a chunk part way: the part is cut off so that the file ends with the last
    // whole frame, and the next chunk would go where this one began.
    void cut_back_to_whole_length() {
        const auto length = static_cast<off_t>(whole_length);
        broken = ::ftruncate(fd.get(), length) != 0 || ::lseek(fd.get(), length, SEEK_SET) != length;
    }

    // Hands the count after the last whole frame to the timer thread and to seal.
    void publish_progress() { written_count.store(frame_count, std::memory_order_release); }

    // Hands what was appended to the disk, waiting while the disk is behind; nothing once sealed.
    void write_back_progress() {
        if (writeback) writeback->progress(whole_length, sealed);
    }

    // Positioned write of the count, which leaves the position of the next chunk alone. A failure
    // keeps the older count, which a later store corrects, so it is not reported.
    void store_count(std::uint64_t count) {
        auto bytes = le_bytes(count);
        if (pwrite_all(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(frame_count_offset)))
            stored_count = count;
    }

    // The timer's store: the frames written by now, when they are more than the header names.
    void store_written_count() {
        std::lock_guard lock(store_mutex);
        if (sealed.load(std::memory_order_relaxed)) return;
        const std::uint64_t count = written_count.load(std::memory_order_acquire);
        if (count > stored_count) store_count(count);
    }

    // Stores the count of the frames written by now for good; later frames are refused.
    void seal() {
        std::lock_guard lock(store_mutex);
        if (sealed.exchange(true, std::memory_order_acq_rel)) return;
        store_count(written_count.load(std::memory_order_acquire));
    }

    void start_timer() {
        timer = std::thread(orvale::ending_on_exception("FMF count timer", [this] {
            std::unique_lock lock(timer_mutex);
            while (!timer_wake.wait_for(lock, kCountTimerInterval, [this] { return timer_stop; })) {
                lock.unlock();
                store_written_count();
                lock.lock();
            }
        }));
        pthread_setname_np(timer.native_handle(), "fmf-count");
    }

    void stop_timer() {
        if (!timer.joinable()) return;
        {
            std::lock_guard lock(timer_mutex);
            timer_stop = true;
        }
        timer_wake.notify_one();
        timer.join();
    }

    // Stores the frame count in the header and closes the file; errors are ignored, as there is
    // no one left to report them to.
    void close() {
        if (!fd.is_valid()) return;
        stop_timer();
        auto bytes = le_bytes(frame_count);
        (void)pwrite_all(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(frame_count_offset));
        fd.reset();
    }
};

namespace {

// The header, with a frame count of 0.
std::vector<std::uint8_t> header_bytes(const std::string& format, std::uint32_t bits_per_pixel,
                                       std::uint32_t width, std::uint32_t height, std::uint64_t row_bytes) {
    std::vector<std::uint8_t> header;
    put_le(header, kVersion);
    put_le(header, static_cast<std::uint32_t>(format.size()));
    header.insert(header.end(), format.begin(), format.end());
    put_le(header, bits_per_pixel);
    put_le(header, height);
    put_le(header, width);
    put_le(header, row_bytes * height + 8);
    put_le(header, std::uint64_t{0});
    return header;
}

}  // namespace

orvale::Result<std::unique_ptr<FMFWriter::State>, FMFError> FMFWriter::State::start(
    orvale::UniqueFd fd, std::uint32_t width, std::uint32_t height, PixelFormat pixel_format,
    TimestampSource timestamp_source) {
    // On every failure below the descriptor is closed as `fd` goes out of scope, before the
    // state owns it.
    auto format = format_string(pixel_format);
    if (!format) return orvale::fail(FMFError::from_str("not yet implemented"));
    const grabline::PixelFormatInfo& info = grabline::info(pixel_format);
    const std::uint64_t row_bytes = info.row_bytes(width);
    std::vector<std::uint8_t> header = header_bytes(*format, info.bits_per_pixel, width, height, row_bytes);

    auto state = std::make_unique<State>();
    std::uint64_t written = 0;
    auto wrote = write_pieces(
        fd.get(), 1,
        [&](std::size_t) {
            return iovec{header.data(), header.size()};
        },
        state->batch, written);
    if (!wrote) return orvale::fail(std::move(wrote).error());

    state->row_bytes = row_bytes;
    state->whole_length = header.size();
    state->frame_count_offset = format->size() + 28;
    state->width = width;
    state->height = height;
    state->pixel_format = pixel_format;
    state->timestamp_source = timestamp_source;
    // A file that lives in memory (tmpfs, ramfs) has no disk to write back to, and asking
    // for write-back there costs the writer a pass over the pages for nothing.
    struct statfs fs {};
    const bool in_memory =
        ::fstatfs(fd.get(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
    // The header's page, which the count's stores keep dirty, is left to the system.
    state->writeback.emplace(fd.get(), header.size(), in_memory);
    state->fd = std::move(fd);
    try {
        state->start_timer();
    } catch (const std::system_error& e) {
        // Closed without the final count: the header written above already holds 0.
        state->fd.reset();
        return orvale::fail(io_error(e.code().value()));
    }
    return state;
}

orvale::Result<FMFWriter, FMFError> FMFWriter::create(const std::filesystem::path& path, std::uint32_t width,
                                                      std::uint32_t height, PixelFormat pixel_format,
                                                      TimestampSource timestamp_source) {
    // The layout is checked before the disk is touched.
    if (!format_string(pixel_format)) return orvale::fail(FMFError::from_str("not yet implemented"));
    // O_EXCL: an existing file (an earlier recording) is never emptied.
    orvale::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.is_valid()) {
        int e = errno;
        return orvale::fail(FMFError::from_kind(
            Io{orvale::IoError{e, "failed to create FMF file " + orvale::debug_quote(path.native()) + ": " +
                                      orvale::os_error_text(e)}}));
    }
    struct stat created {};
    const bool known = ::fstat(fd.get(), &created) == 0;
    auto state = State::start(std::move(fd), width, height, pixel_format, timestamp_source);
    if (state) return FMFWriter(std::move(state).value());
    // A start that fails (a full disk refusing the header) leaves no empty or partial file
    // behind. Only the file made above is removed: the path must still name it.
    struct stat now {};
    if (known && ::lstat(path.c_str(), &now) == 0 && now.st_dev == created.st_dev &&
        now.st_ino == created.st_ino) {
        ::unlink(path.c_str());
    }
    return orvale::fail(std::move(state).error());
}

FMFWriter::FMFWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
FMFWriter::FMFWriter(FMFWriter&&) noexcept = default;
FMFWriter& FMFWriter::operator=(FMFWriter&&) noexcept = default;
FMFWriter::~FMFWriter() = default;

orvale::Result<void, FMFError> FMFWriter::write(const Frame& frame) {
    ORVALE_TRY(append(frame));
    write_back();
    return {};
}

orvale::Result<void, FMFError> FMFWriter::append(const Frame& frame) {
    switch (state_->timestamp_source) {
        case TimestampSource::HostTimestamps:
            return append_with_timestamp(frame, frame.host_timestamp.to_unix_f64());
        case TimestampSource::DeviceTimestamps:
            if (!frame.device_timestamp) {
                return orvale::fail(FMFError::from_str("DeviceTimestamps specified, but not present"));
            }
            return append_with_timestamp(frame, frame.device_timestamp->to_unix_f64());
        case TimestampSource::CustomTimestamps:
            break;
    }
    return orvale::fail(FMFError::from_str("CustomTimestamps specified, but not provided"));
}

orvale::Result<void, FMFError> FMFWriter::write_with_timestamp(const Frame& frame, double timestamp) {
    ORVALE_TRY(append_with_timestamp(frame, timestamp));
    write_back();
    return {};
}

orvale::Result<void, FMFError> FMFWriter::append_with_timestamp(const Frame& frame, double timestamp) {
    State& s = *state_;
    ORVALE_TRY(s.takes(frame));
    ORVALE_TRY(s.append_chunk(frame, timestamp));
    s.publish_progress();
    return {};
}

void FMFWriter::write_back() { state_->write_back_progress(); }

void FMFWriter::seal() { state_->seal(); }

}  // namespace fmf
