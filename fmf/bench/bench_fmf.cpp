// FMF write throughput beside a plain sequential write of the same bytes to the same disk, and how
// far the header's count trails the frames on the disk when a recording is killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "fmf/writer.h"
#include "orvale/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBytesPerRound = 64ull << 20;  // each try writes about this much
// The ratio printed is the median of kRounds rounds, each the best of kTries tries of either kind.
constexpr int kRounds = 5;
constexpr int kTries = 3;

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Both kinds of write are timed until their bytes are on the disk (a sync at the end): what a
// disk takes, not how fast the page cache fills, which a long recording cannot rely on.
void sync_file(const fs::path& path) {
    orvale::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_valid() || ::fdatasync(fd.get()) != 0) die("fdatasync");
}

// Seconds to write `frames` frames with the FMF writer, the file closed (count written) and synced
// at the end.
double fmf_seconds(const fs::path& path, const grabline::Frame& frame, int frames) {
    fs::remove(path);
    auto t0 = Clock::now();
    {
        auto w = fmf::FMFWriter::create(path, frame.roi.width, frame.roi.height, frame.pixel_format,
                                        fmf::TimestampSource::HostTimestamps);
        if (!w) {
            std::fprintf(stderr, "%s\n", w.error().to_debug_text().c_str());
            std::exit(1);
        }
        for (int i = 0; i < frames; ++i) {
            if (!w->write(frame)) die("fmf write");
        }
    }
    sync_file(path);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds to write the same bytes with one plain write() per chunk from a ready buffer.
double plain_seconds(const fs::path& path, const grabline::Frame& frame, int frames) {
    fs::remove(path);
    std::vector<std::uint8_t> header(41, 0);
    std::vector<std::uint8_t> chunk(8 + frame.image_data.size());
    std::memcpy(chunk.data() + 8, frame.image_data.data(), frame.image_data.size());
    auto t0 = Clock::now();
    orvale::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.is_valid()) die("open");
    if (::write(fd.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size())) die("write");
    for (int i = 0; i < frames; ++i) {
        std::size_t off = 0;
        while (off < chunk.size()) {
            ssize_t n = ::write(fd.get(), chunk.data() + off, chunk.size() - off);
            if (n <= 0) die("write");
            off += static_cast<std::size_t>(n);
        }
    }
    if (::fdatasync(fd.get()) != 0) die("fdatasync");
    fd.reset();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A packed MONO8 frame of the given size with a fixed pattern.
grabline::Frame mono8_frame(std::uint32_t width, std::uint32_t height) {
    grabline::Frame frame;
    frame.roi = {0, 0, width, height};
    frame.stride = width;
    frame.pixel_format = grabline::PixelFormat::mono8();
    frame.image_data.resize(std::size_t{width} * height);
    for (std::size_t i = 0; i < frame.image_data.size(); ++i)
        frame.image_data[i] = static_cast<std::uint8_t>(i * 7);
    return frame;
}

void run(const fs::path& dir, std::uint32_t width, std::uint32_t height) {
    const grabline::Frame frame = mono8_frame(width, height);
    const int frames = static_cast<int>(kBytesPerRound / (frame.image_data.size() + 8));
    const double mb = double(frames) * (frame.image_data.size() + 8) / 1e6;

    // Alternate the two so that both see the same state of the disk and page cache; each round
    // keeps the best of its tries, and the median round is printed.
    std::vector<double> fmf_rates, plain_rates, ratios;
    for (int round = 0; round < kRounds; ++round) {
        double best_fmf = 1e300, best_plain = 1e300;
        for (int t = 0; t < kTries; ++t) {
            best_fmf = std::min(best_fmf, fmf_seconds(dir / "bench.fmf", frame, frames));
            best_plain = std::min(best_plain, plain_seconds(dir / "bench.raw", frame, frames));
        }
        fmf_rates.push_back(mb / best_fmf);
        plain_rates.push_back(mb / best_plain);
        ratios.push_back(best_plain / best_fmf);
    }
    fs::remove(dir / "bench.fmf");
    fs::remove(dir / "bench.raw");
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double fmf_rate = median(fmf_rates);
    const double frame_mb = (frame.image_data.size() + 8) / 1e6;

    std::printf("bench: fmf_write_mb_per_s_%ux%u = %.1f MB/s\n", width, height, fmf_rate);
    std::printf("bench: fmf_write_frames_per_s_%ux%u = %.0f frames/s\n", width, height, fmf_rate / frame_mb);
    std::printf("bench: plain_write_mb_per_s_%ux%u = %.1f MB/s\n", width, height, median(plain_rates));
    std::printf("bench: fmf_write_vs_plain_ratio_%ux%u = %.3f x\n", width, height, median(ratios));
}

// Reads the 8 little-endian bytes at `at`.
std::uint64_t read_u64(int fd, off_t at) {
    std::uint8_t b[8];
    if (::pread(fd, b, sizeof b, at) != static_cast<ssize_t>(sizeof b)) die("pread");
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

// A recording at `rate` frames/s killed (SIGKILL, the writer never dropped) after `seconds`:
// the time, in ms of frame timestamps, between the last frame the header counts and the last
// whole frame in the file.
double killed_lag_ms(const fs::path& path, const grabline::Frame& frame, double rate, double seconds) {
    fs::remove(path);
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        auto w = fmf::FMFWriter::create(path, frame.roi.width, frame.roi.height, frame.pixel_format,
                                        fmf::TimestampSource::HostTimestamps);
        if (!w) _exit(1);
        const auto start = Clock::now();
        const auto period = std::chrono::duration<double>(1.0 / rate);
        for (long i = 0;; ++i) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(period * i);
            std::this_thread::sleep_until(due);
            const double t = std::chrono::duration<double>(Clock::now() - start).count();
            if (!w->write_with_timestamp(frame, t)) _exit(2);
            if (t > seconds) ::kill(::getpid(), SIGKILL);
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) die("killed recording");
    orvale::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_valid()) die("open");
    // A MONO8 header: the 5 bytes of "MONO8" after the 8 bytes of version and length.
    const off_t first_chunk = 36 + 5;
    const std::uint64_t chunk = read_u64(fd.get(), 20 + 5);
    const std::uint64_t count = read_u64(fd.get(), 28 + 5);
    const std::uint64_t whole = (static_cast<std::uint64_t>(fs::file_size(path)) - first_chunk) / chunk;
    double lag = 0;
    if (whole > 0) {
        auto stamp = [&](std::uint64_t i) {
            return std::bit_cast<double>(read_u64(fd.get(), first_chunk + static_cast<off_t>(i * chunk)));
        };
        lag = count == 0 ? stamp(whole - 1) * 1000.0 : (stamp(whole - 1) - stamp(count - 1)) * 1000.0;
    }
    fd.reset();
    fs::remove(path);
    return lag;
}

void run_killed(const fs::path& dir, std::uint32_t width, std::uint32_t height, double rate) {
    const grabline::Frame frame = mono8_frame(width, height);
    std::vector<double> lags;
    for (int round = 0; round < kRounds; ++round)
        lags.push_back(killed_lag_ms(dir / "killed.fmf", frame, rate, 2.0));
    std::sort(lags.begin(), lags.end());
    std::printf("bench: fmf_killed_count_lag_ms_median_%ux%u_at_%.0f = %.1f ms\n", width, height, rate,
                lags[lags.size() / 2]);
    std::printf("bench: fmf_killed_count_lag_ms_max_%ux%u_at_%.0f = %.1f ms\n", width, height, rate,
                lags.back());
}

}  // namespace

int main() {
    // The files go to the temporary directory (TMPDIR), the disk a recording would use there.
    std::string tmpl = (fs::temp_directory_path() / "bench_fmf_XXXXXX").native();
    if (!mkdtemp(tmpl.data())) die("mkdtemp");
    fs::path dir = tmpl;
    run(dir, 640, 480);
    run(dir, 1280, 1024);
    run_killed(dir, 1280, 1024, 500);
    fs::remove_all(dir);
    return 0;
}
