#include "orvale_app/recording.h"

#include <cerrno>

#include "orvale/log.h"
#include "orvale_app/app_log.h"

namespace orvale {

namespace {

// How many numbered names are tried before a start gives up.
constexpr unsigned kMaxSuffix = 100000;

bool exists_error(const fmf::FMFError& e) {
    const fmf::Io* io = e.kind_if<fmf::Io>();
    return io && io->error.errnum == EEXIST;
}

}  // namespace

std::string with_number_suffix(const std::string& name, unsigned n) {
    if (n == 0) return name;
    const std::string suffix = "_" + std::to_string(n);
    const auto slash = name.rfind('/');
    const auto dot = name.rfind('.');
    const auto component = slash == std::string::npos ? 0 : slash + 1;
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot <= component) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

Result<std::pair<fmf::FMFWriter, std::string>, fmf::FMFError> create_unique_fmf(
    const std::string& name, std::uint32_t width, std::uint32_t height, grabline::PixelFormat format) {
    for (unsigned n = 0;; ++n) {
        std::string candidate = with_number_suffix(name, n);
        auto w =
            fmf::FMFWriter::create(candidate, width, height, format, fmf::TimestampSource::HostTimestamps);
        if (w) return std::pair{std::move(*w), std::move(candidate)};
        // Only a taken name moves on to the next number; any other failure ends the start.
        if (!exists_error(w.error()) || n == kMaxSuffix) return fail(std::move(w).error());
    }
}

bool FmfRecorder::start(const std::string& name) {
    stop();  // finishes the previous file: its frame count is written
    auto created = create_unique_fmf(name, width_, height_, format_);
    if (!created) {
        SPDLOG_LOGGER_ERROR(app_log(), "could not start recording to {}: fmf::FMFError: {}",
                            debug_quote(name), created.error().to_text());
        return false;
    }
    writer_.emplace(std::move(created->first));
    filename_ = std::move(created->second);
    SPDLOG_LOGGER_INFO(app_log(), "recording to {}", debug_quote(filename_));
    return true;
}

void FmfRecorder::stop() {
    writer_.reset();
    filename_.clear();
}

bool FmfRecorder::fail(const std::string& why) {
    if (!writer_) return false;
    SPDLOG_LOGGER_ERROR(app_log(), "recording to {} stopped: {}", debug_quote(filename_), why);
    stop();
    return true;
}

bool FmfRecorder::write(const grabline::Frame& frame) {
    if (!writer_) return true;
    auto r = writer_->append(frame);
    if (r) return true;
    fail("fmf::FMFError: " + r.error().to_text());
    return false;
}

}  // namespace orvale
