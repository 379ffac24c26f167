// Writing camera frames into FMF movie files, format version 3: a header with the image size and
// pixel layout, then one chunk per frame (timestamp and packed rows).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "grabline/frame.h"
#include "orvale/error.h"
#include "orvale/result.h"

namespace fmf {

// Where FMFWriter::write takes each frame's timestamp from.
enum class TimestampSource : std::uint8_t {
    HostTimestamps = 0,    // the frame's host_timestamp
    DeviceTimestamps = 1,  // the frame's device_timestamp; a frame without one is refused
    CustomTimestamps = 2,  // none: callers must use write_with_timestamp
};

// Kinds of FMFError beyond the shared Msg.
struct Io {
    static constexpr std::string_view name = "Io";
    orvale::IoError error;
    std::string text() const { return error.text(); }
    std::string description() const { return error.description(); }
    std::string debug_payload() const { return error.debug_payload(); }
};
struct UnexpectedSize {
    static constexpr std::string_view name = "UnexpectedSize";
};
struct UnexpectedEncoding {
    static constexpr std::string_view name = "UnexpectedEncoding";
};

struct FMFErrorTag {};
using FMFError = orvale::BasicError<FMFErrorTag, orvale::Msg, Io, UnexpectedSize, UnexpectedEncoding>;

// One FMF file being written. Move-only, and used by one thread at a time, but for seal; a write
// calls nothing back, so no write can start while another is under way. Dropping the writer
// stores the final frame count in the header and closes the file.
class FMFWriter {
public:
    // Creates a new file at `path` (an existing path is refused, never truncated) for frames of
    // the given size and layout (MONO8 or one of the four 8-bit Bayer layouts), and writes the
    // header with a frame count of 0. When the header cannot be written, the file made here is
    // removed again.
    static orvale::Result<FMFWriter, FMFError> create(const std::filesystem::path& path, std::uint32_t width,
                                                      std::uint32_t height,
                                                      grabline::PixelFormat pixel_format,
                                                      TimestampSource timestamp_source);

    FMFWriter(FMFWriter&&) noexcept;
    FMFWriter& operator=(FMFWriter&&) noexcept;
    FMFWriter(const FMFWriter&) = delete;
    FMFWriter& operator=(const FMFWriter&) = delete;
    ~FMFWriter();

    // Appends `frame` with the timestamp its TimestampSource names. A write that fails part way
    // (a full disk) cuts the file back to the end of the last whole frame.
    orvale::Result<void, FMFError> write(const grabline::Frame& frame);
    // Appends `frame` with `timestamp` (seconds since the Unix epoch).
    orvale::Result<void, FMFError> write_with_timestamp(const grabline::Frame& frame, double timestamp);

    // A write in its two steps, for an owner that holds a lock around append which another
    // thread takes to seal: append puts the frame into the file (the page cache); write_back,
    // called after the lock is let go, hands it to the disk and waits while more is under
    // write-back than the disk has shown it writes in a fraction of a second. Where the system
    // reports write-back (Linux 6.5), that wait ends once the file is sealed. write does both.
    orvale::Result<void, FMFError> append(const grabline::Frame& frame);
    void write_back();

    // For the end of the process: stores the count of every frame appended so far and refuses
    // later frames. Waits for nothing the disk does; may run beside write_back on another thread
    // (not beside append or the destructor); a second call does nothing. The file stays open.
    void seal();

private:
    orvale::Result<void, FMFError> append_with_timestamp(const grabline::Frame& frame, double timestamp);

    struct State;
    explicit FMFWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace fmf
