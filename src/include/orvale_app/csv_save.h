// Saving tracked points to a CSV file, with a JPEG snapshot of the frame at which saving began.
//
// The frame-processing thread owns one CsvSaveState. The browser's switch moves it between
// NotSaving and StartRequested; the pair of files is made at the next tracked frame, and each
// tracked frame after that adds one row per point. Files are created exclusively: an existing
// pair is never truncated, a new pair whose names are taken gets "_1", "_2", ... on both.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "grabline/frame.h"
#include "image_tracker/point_tracker.h"
#include "image_tracker/tracking_config.h"
#include "orvale/error.h"
#include "orvale/result.h"
#include "orvale/unique_fd.h"

namespace orvale {

struct CsvSaveErrorTag {};
// A file that could not be made or written (IoError, with the path), or a snapshot that could not
// be encoded (Msg "jpeg convert", caused by the encoder's error).
using CsvSaveError = BasicError<CsvSaveErrorTag, Msg, IoError>;

class CsvSaveState {
public:
    enum class Mode { NotSaving, StartRequested, Saving };

    // The local date and time now; tests give a fixed one.
    using LocalClock = std::function<std::tm()>;

    // `dir` is the CSV directory (already expanded); `revision` the build's source revision,
    // named in the header; notices go to `notices` (standard output in the program).
    CsvSaveState(std::filesystem::path dir, std::string revision, std::ostream& notices,
                 LocalClock local_now = {});
    CsvSaveState(const CsvSaveState&) = delete;
    CsvSaveState& operator=(const CsvSaveState&) = delete;
    ~CsvSaveState();  // closes an open file

    // The browser's switch. On while saving closes the current file (the next tracked frame
    // starts a new pair); off prints "stopping data saving." unless nothing was requested.
    void set_is_saving(bool on);

    // A frame on which tracking ran, with its points and the configuration in force. Makes the
    // pair of files (StartRequested) or appends the rows (Saving). On failure the state is
    // NotSaving and the open file is closed; the caller reports it. A pair that could not be
    // written whole is removed again, and rows cut short are cut off, so the CSV file ends with
    // its last whole row.
    Result<void, CsvSaveError> on_tracked_frame(const grabline::Frame& frame,
                                                const std::vector<image_tracker::FoundPoint>& points,
                                                const image_tracker::TrackingConfig& config);

    // Closes the open file without a notice and stops saving; the process is ending.
    void finish();

    Mode mode() const { return mode_; }
    // The CSV file being written, or empty.
    const std::filesystem::path& csv_path() const { return csv_path_; }

private:
    Result<void, CsvSaveError> make_pair(const grabline::Frame& frame,
                                         const image_tracker::TrackingConfig& config);
    Result<void, CsvSaveError> write_rows(const grabline::Frame& frame,
                                          const std::vector<image_tracker::FoundPoint>& points);
    void close_file();

    std::filesystem::path dir_;
    std::string revision_;
    std::ostream& notices_;
    LocalClock local_now_;
    Mode mode_ = Mode::NotSaving;
    UniqueFd fd_;
    std::filesystem::path csv_path_;
    std::uint64_t csv_length_ = 0;  // the header and the whole rows written
};

// "# CSV file saved by orvale (<revision>).\n" through the column line, with the configuration's
// YAML text as comment lines.
std::string csv_header(const std::string& revision, const std::string& config_yaml);

// One row per point: "<seconds, 3 decimals>,<frame number>,<x, 1 decimal>,<y, 1 decimal>\n".
std::string csv_rows(const grabline::Frame& frame, const std::vector<image_tracker::FoundPoint>& points);

}  // namespace orvale
