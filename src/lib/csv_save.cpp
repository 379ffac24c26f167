#include "orvale_app/csv_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <ostream>
#include <system_error>
#include <utility>

#include "convert_image/convert_image.h"

namespace orvale {

namespace {

using image_tracker::FoundPoint;

constexpr std::uint8_t kSnapshotQuality = 99;
// How many "_N" suffixes are tried before giving up on a name.
constexpr int kMaxSuffix = 10000;

CsvSaveError io_error(const std::filesystem::path& path, std::string_view what, int errnum) {
    return CsvSaveError::from_kind(
        IoError{errnum, std::string(what) + " " + debug_quote(path.native()) + ": " + os_error_text(errnum)});
}

// Writes all of `data`, repeating writes that are interrupted or cut short.
bool write_all(int fd, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

UniqueFd create_exclusive(const std::filesystem::path& path) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

// A file this process has just created, known by its device and inode so that removing it again
// never removes another file that has taken its name meanwhile.
class CreatedFile {
public:
    CreatedFile(std::filesystem::path path, int fd) : path_(std::move(path)) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) id_ = std::pair{st.st_dev, st.st_ino};
    }
    const std::filesystem::path& path() const { return path_; }
    void remove() const {
        struct stat st {};
        if (id_ && ::lstat(path_.c_str(), &st) == 0 && std::pair{st.st_dev, st.st_ino} == *id_)
            ::unlink(path_.c_str());
    }

private:
    std::filesystem::path path_;
    std::optional<std::pair<dev_t, ino_t>> id_;
};

// The snapshot and the CSV file of one pair, both just created.
struct NewPair {
    CreatedFile jpg_file, csv_file;
    UniqueFd jpg, csv;
};

// Creates the first pair stem.jpg and stem.csv, else stem_1.jpg and stem_1.csv, ..., in `dir`.
// Both names are taken exclusively before anything is written, so neither an earlier pair nor a
// file made meanwhile by someone else is ever truncated.
Result<NewPair, CsvSaveError> create_free_pair(const std::filesystem::path& dir, const std::string& stem) {
    std::error_code ec;
    for (int n = 0; n <= kMaxSuffix; ++n) {
        std::string base = stem;
        if (n > 0) base += "_" + std::to_string(n);
        std::filesystem::path jpg_path = dir / (base + ".jpg");
        std::filesystem::path csv_path = dir / (base + ".csv");
        if (std::filesystem::exists(jpg_path, ec) || std::filesystem::exists(csv_path, ec)) continue;
        UniqueFd jpg = create_exclusive(jpg_path);
        if (!jpg.is_valid()) {
            if (errno == EEXIST) continue;
            return fail(io_error(jpg_path, "could not create snapshot", errno));
        }
        UniqueFd csv = create_exclusive(csv_path);
        if (!csv.is_valid()) {
            const int e = errno;
            jpg.reset();
            ::unlink(jpg_path.c_str());
            if (e == EEXIST) continue;
            return fail(io_error(csv_path, "could not create CSV file", e));
        }
        CreatedFile jpg_file(std::move(jpg_path), jpg.get());
        CreatedFile csv_file(std::move(csv_path), csv.get());
        return NewPair{std::move(jpg_file), std::move(csv_file), std::move(jpg), std::move(csv)};
    }
    return fail(io_error(dir / (stem + ".csv"), "no free name for", EEXIST));
}

std::tm real_local_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

template <class T>
void append_fixed(std::string& out, T value, int decimals) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) {
        out.append(buf, r.ptr);
    } else {
        // Only an absurd magnitude overflows the buffer; print it in the general form instead.
        out += std::to_string(value);
    }
}

}  // namespace

std::string csv_header(const std::string& revision, const std::string& config_yaml) {
    std::string out = "# CSV file saved by orvale (" + revision + ").\n";
    out += "# -- start of yaml config --\n";
    std::string_view rest = config_yaml;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += "# ";
        out += line;
        out += '\n';
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    out += "# -- end of yaml config --\n";
    out += "timestamp,frame,x_px,y_px\n";
    return out;
}

std::string csv_rows(const grabline::Frame& frame, const std::vector<FoundPoint>& points) {
    std::string out;
    if (points.empty()) return out;
    std::string prefix;
    append_fixed(prefix, frame.host_timestamp.to_unix_f64(), 3);
    prefix += ',';
    prefix += std::to_string(frame.frame_number);
    prefix += ',';
    for (const FoundPoint& p : points) {
        out += prefix;
        append_fixed(out, p.x, 1);
        out += ',';
        append_fixed(out, p.y, 1);
        out += '\n';
    }
    return out;
}

CsvSaveState::CsvSaveState(std::filesystem::path dir, std::string revision, std::ostream& notices,
                           LocalClock local_now)
    : dir_(std::move(dir)),
      revision_(std::move(revision)),
      notices_(notices),
      local_now_(local_now ? std::move(local_now) : LocalClock(real_local_now)) {}

CsvSaveState::~CsvSaveState() { close_file(); }

void CsvSaveState::close_file() {
    fd_.reset();
    csv_path_.clear();
    csv_length_ = 0;
}

void CsvSaveState::finish() {
    close_file();
    mode_ = Mode::NotSaving;
}

void CsvSaveState::set_is_saving(bool on) {
    if (on) {
        // A second "on" while saving ends this pair; the next tracked frame starts a new one.
        close_file();
        mode_ = Mode::StartRequested;
        return;
    }
    if (mode_ != Mode::NotSaving) {
        notices_ << "stopping data saving.\n" << std::flush;
    }
    close_file();
    mode_ = Mode::NotSaving;
}

Result<void, CsvSaveError> CsvSaveState::on_tracked_frame(const grabline::Frame& frame,
                                                          const std::vector<FoundPoint>& points,
                                                          const image_tracker::TrackingConfig& config) {
    Result<void, CsvSaveError> r;
    switch (mode_) {
        case Mode::NotSaving:
            return r;
        case Mode::StartRequested:
            r = make_pair(frame, config);
            break;
        case Mode::Saving:
            r = write_rows(frame, points);
            break;
    }
    if (!r) {
        close_file();
        mode_ = Mode::NotSaving;
    }
    return r;
}

Result<void, CsvSaveError> CsvSaveState::make_pair(const grabline::Frame& frame,
                                                   const image_tracker::TrackingConfig& config) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return fail(io_error(dir_, "could not create directory", ec.value()));

    std::tm now = local_now_();
    char stem[64];
    if (std::strftime(stem, sizeof stem, "tarvik%Y%m%d_%H%M%S", &now) == 0)
        return fail(CsvSaveError::from_string("could not format the file name"));

    auto jpeg = convert_image::frame_to_jpeg(frame, kSnapshotQuality);
    if (!jpeg) return fail(CsvSaveError::chain_context(std::move(jpeg).error(), "jpeg convert"));

    auto made = create_free_pair(dir_, stem);
    if (!made) return fail(std::move(made).error());
    NewPair& pair = *made;
    UniqueFd& jpg = pair.jpg;
    UniqueFd& csv = pair.csv;
    const CreatedFile& jpg_file = pair.jpg_file;
    const CreatedFile& csv_file = pair.csv_file;
    // A pair that cannot be written whole (a full disk) is removed again: a start that fails
    // leaves no empty or partial files.
    auto remove_pair = [&](const std::filesystem::path& path, std::string_view what, int errnum) {
        jpg.reset();
        csv.reset();
        jpg_file.remove();
        csv_file.remove();
        return fail(io_error(path, what, errnum));
    };

    if (!write_all(jpg.get(), jpeg->data(), jpeg->size()) || !jpg.close())
        return remove_pair(jpg_file.path(), "could not write snapshot", errno);

    notices_ << "saving data to " << csv_file.path().native() << ".\n" << std::flush;

    std::string header = csv_header(revision_, image_tracker::tracking_config_to_yaml(config));
    if (!write_all(csv.get(), header.data(), header.size()))
        return remove_pair(csv_file.path(), "could not write CSV file", errno);

    fd_ = std::move(csv);
    csv_path_ = csv_file.path();
    csv_length_ = header.size();
    mode_ = Mode::Saving;
    return {};
}

Result<void, CsvSaveError> CsvSaveState::write_rows(const grabline::Frame& frame,
                                                    const std::vector<FoundPoint>& points) {
    // One write per frame, straight to the file: rows written are on disk even if the process
    // ends abruptly.
    std::string rows = csv_rows(frame, points);
    if (rows.empty()) return {};
    if (!write_all(fd_.get(), rows.data(), rows.size())) {
        const int e = errno;
        // A row cut short (a full disk) is cut off, so the file ends with its last whole row.
        (void)::ftruncate(fd_.get(), static_cast<off_t>(csv_length_));
        return fail(io_error(csv_path_, "could not write CSV file", e));
    }
    csv_length_ += rows.size();
    return {};
}

}  // namespace orvale
