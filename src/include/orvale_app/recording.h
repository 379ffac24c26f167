// FMF recording, on the recording thread that the frame-processing thread hands its frames to:
// opening a new file for each start without ever replacing an existing one and writing every
// frame. A recording that cannot start or fails is logged and stops; the program goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fmf/writer.h"
#include "grabline/frame.h"
#include "orvale_app/msg.h"

namespace orvale {

// `name` with "_<n>" before its extension (the text after the last "." of the last path
// component); without an extension, at the end. n = 0 gives the name unchanged.
std::string with_number_suffix(const std::string& name, unsigned n);

// Creates a new FMF file at `name`, or, when that exists, at the first free `name` with "_1",
// "_2", ... Returns the writer and the name used.
Result<std::pair<fmf::FMFWriter, std::string>, fmf::FMFError> create_unique_fmf(const std::string& name,
                                                                                std::uint32_t width,
                                                                                std::uint32_t height,
                                                                                grabline::PixelFormat format);

// Opens, writes and finishes the FMF files of one recording after another. It reports what
// happened (and logs it) but leaves the shared state to its owner, which knows whether a newer
// command has overtaken the outcome.
class FmfRecorder {
public:
    FmfRecorder(std::uint32_t width, std::uint32_t height, grabline::PixelFormat format)
        : width_(width), height_(height), format_(format) {}

    // StartFMF: finishes an open file, then opens a new one. False, after an error record, when
    // no file could be made.
    bool start(const std::string& name);
    // StopFMF: finishes the open file, if any.
    void stop();
    // Appends the frame when a file is open. False when the write failed: the file is finished
    // (what was written stays readable) and closed, after an error record. The wait for the disk
    // is left to write_back, which the owner calls after letting go of the lock that finish takes.
    bool write(const grabline::Frame& frame);
    // Hands what write appended to the disk, waiting while the disk is behind (fmf::FMFWriter::
    // write_back); it may run beside finish.
    void write_back() {
        if (writer_) writer_->write_back();
    }

    // Ends the open recording as a failed one: logs "recording to <name> stopped: <why>" at error
    // level and finishes the file. False when no file was open.
    bool fail(const std::string& why);

    // The process is ending: the open file's count names every frame written to it, and it takes
    // no more. Nothing waits for the disk, and the writer stays for a write_back under way on the
    // recording thread; the end of the process closes the file.
    void finish() {
        if (writer_) writer_->seal();
    }

    bool is_open() const { return writer_.has_value(); }
    const std::string& filename() const { return filename_; }

private:
    std::uint32_t width_, height_;
    grabline::PixelFormat format_;
    std::optional<fmf::FMFWriter> writer_;
    std::string filename_;
};

}  // namespace orvale
