#include "fmf/writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "orvale/unique_fd.h"

#include "../src/writeback.h"
#include "stall_writeback/stall_writeback.h"

namespace {

namespace fs = std::filesystem;
using fmf::FMFError;
using fmf::FMFWriter;
using fmf::TimestampSource;
using grabline::Frame;
using grabline::PixelFormat;
using grabline::PixelFormatKind;
using ::testing::HasSubstr;

// ---- An FMF reader written from the byte layout, independent of the writer -----------------

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v |= std::uint64_t{b.at(at + i)} << (8 * i);
    return v;
}

struct FmfFile {
    std::vector<std::uint8_t> bytes;
    std::uint32_t version = 0;
    std::string format;
    std::uint32_t bits_per_pixel = 0, height = 0, width = 0;
    std::uint64_t chunk_bytes = 0, frame_count = 0;
    std::size_t first_chunk = 0;

    // Whole chunks present in the file, whatever the header's count says.
    std::size_t chunks_present() const {
        return chunk_bytes ? (bytes.size() - first_chunk) / chunk_bytes : 0;
    }
    std::size_t chunk_start(std::size_t i) const { return first_chunk + i * chunk_bytes; }
    double timestamp(std::size_t i) const {
        std::uint64_t bits = le(bytes, chunk_start(i), 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    std::vector<std::uint8_t> image(std::size_t i) const {
        auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(chunk_start(i) + 8);
        return {begin, begin + static_cast<std::ptrdiff_t>(chunk_bytes - 8)};
    }
};

FmfFile read_fmf(const fs::path& path) {
    FmfFile f;
    std::ifstream in(path, std::ios::binary);
    f.bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (f.bytes.size() < 8) return f;
    f.version = static_cast<std::uint32_t>(le(f.bytes, 0, 4));
    auto n = static_cast<std::size_t>(le(f.bytes, 4, 4));
    f.format.assign(f.bytes.begin() + 8, f.bytes.begin() + 8 + static_cast<std::ptrdiff_t>(n));
    f.bits_per_pixel = static_cast<std::uint32_t>(le(f.bytes, 8 + n, 4));
    f.height = static_cast<std::uint32_t>(le(f.bytes, 12 + n, 4));
    f.width = static_cast<std::uint32_t>(le(f.bytes, 16 + n, 4));
    f.chunk_bytes = le(f.bytes, 20 + n, 8);
    f.frame_count = le(f.bytes, 28 + n, 8);
    f.first_chunk = 36 + n;
    return f;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) { return read_fmf(path).bytes; }

// ---- Frames --------------------------------------------------------------------------------

// A frame whose pixel (x, y) is `seed + 16y + x`; bytes outside the rows are 0xEE, so any that
// reach the file show up.
Frame make_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::uint8_t seed = 0,
                 PixelFormat format = PixelFormat::mono8(), std::size_t extra = 0) {
    Frame f;
    f.roi = {0, 0, width, height};
    f.stride = stride;
    f.pixel_format = format;
    f.host_timestamp = {1'765'000'000, 125'000'000, 3600};
    f.image_data.assign(std::size_t{stride} * height + extra, 0xEE);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            f.image_data[std::size_t{y} * stride + x] = static_cast<std::uint8_t>(seed + 16 * y + x);
    return f;
}

std::vector<std::uint8_t> packed_rows(const Frame& f) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < f.roi.height; ++y) {
        auto row = f.image_data.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * f.stride);
        out.insert(out.end(), row, row + f.roi.width);
    }
    return out;
}

class FmfWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "fmf_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    FMFWriter create(const std::string& name, std::uint32_t w, std::uint32_t h,
                     PixelFormat f = PixelFormat::mono8(),
                     TimestampSource src = TimestampSource::HostTimestamps) {
        auto r = FMFWriter::create(dir_ / name, w, h, f, src);
        if (!r) ADD_FAILURE() << r.error().to_debug_text();
        return std::move(r).value();
    }

    fs::path dir_;
    void killed_recording(const fs::path& path);
};

void expect_written(FMFWriter& w, const Frame& f, double ts) {
    auto r = w.write_with_timestamp(f, ts);
    EXPECT_TRUE(r) << r.error().to_debug_text();
}

// Runs `body` in a child process and returns its wait status.
int in_child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// ---- Header --------------------------------------------------------------------------------

struct LayoutCase {
    PixelFormatKind kind;
    const char* format;
};

class FmfHeader : public FmfWriterTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(FmfHeader, DescribesTheImageWithCountZeroUntilClose) {
    const auto [kind, format] = GetParam();
    const std::size_t n = std::strlen(format);
    {
        FMFWriter w = create("a.fmf", 6, 4, PixelFormat(kind));
        FmfFile open = read_fmf(dir_ / "a.fmf");
        EXPECT_EQ(open.bytes.size(), 36 + n);
        EXPECT_EQ(open.version, 3u);
        EXPECT_EQ(open.format, format);
        EXPECT_EQ(open.bits_per_pixel, 8u);
        EXPECT_EQ(open.height, 4u);
        EXPECT_EQ(open.width, 6u);
        EXPECT_EQ(open.chunk_bytes, 6u * 4 + 8);
        EXPECT_EQ(open.frame_count, 0u);
        for (int i = 0; i < 2; ++i) expect_written(w, make_frame(6, 4, 6, 0, PixelFormat(kind)), i);
    }
    FmfFile closed = read_fmf(dir_ / "a.fmf");
    EXPECT_EQ(closed.frame_count, 2u);
    // The count sits at 28 + n: 33 for MONO8, 37 for the Bayer layouts.
    EXPECT_EQ(le(closed.bytes, 28 + n, 8), 2u);
    EXPECT_EQ(closed.bytes.size(), 36 + n + 2 * (6 * 4 + 8));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FmfHeader,
    ::testing::Values(LayoutCase{PixelFormatKind::MONO8, "MONO8"},
                      LayoutCase{PixelFormatKind::BayerRGGB8, "RAW8:RGGB"},
                      LayoutCase{PixelFormatKind::BayerBGGR8, "RAW8:BGGR"},
                      LayoutCase{PixelFormatKind::BayerGBRG8, "RAW8:GBRG"},
                      LayoutCase{PixelFormatKind::BayerGRBG8, "RAW8:GRBG"}),
    [](const auto& info) {
        return std::string(info.param.format).substr(info.param.format[0] == 'R' ? 5 : 0);
    });

TEST_F(FmfWriterTest, Mono8At640x480HasTheExpectedHeaderBytes) {
    { FMFWriter w = create("vga.fmf", 640, 480); }
    std::vector<std::uint8_t> want = {3,    0,    0,    0, 5, 0, 0,    0,    'M', 'O', 'N',
                                      'O',  '8',  8,    0, 0, 0, 0xE0, 0x01, 0,   0,  // 480 rows
                                      0x80, 0x02, 0,    0,                            // 640 columns
                                      0x08, 0xB0, 0x04, 0, 0, 0, 0,    0,             // 640 × 480 + 8
                                      0,    0,    0,    0, 0, 0, 0,    0};
    EXPECT_EQ(read_bytes(dir_ / "vga.fmf"), want);
    EXPECT_EQ(want.size(), 41u);  // where the first chunk begins
}

// ---- Chunks --------------------------------------------------------------------------------

TEST_F(FmfWriterTest, ChunksHoldTimestampAndRowsWithoutPadding) {
    std::vector<Frame> frames = {
        make_frame(5, 3, 5, 0),                             // packed rows
        make_frame(5, 3, 8, 50),                            // padded rows
        make_frame(5, 3, 5, 100, PixelFormat::mono8(), 7),  // extra bytes after the last row
        make_frame(5, 3, 9, 150),                           // padded, and written with the host timestamp
    };
    // The last row of a padded frame needs no padding after it.
    frames[3].image_data.resize(2 * 9 + 5);
    {
        FMFWriter w = create("c.fmf", 5, 3);
        expect_written(w, frames[0], 0.0);
        expect_written(w, frames[1], -1.5);
        expect_written(w, frames[2], 1.765e9 + 0.25);
        auto r = w.write(frames[3]);
        ASSERT_TRUE(r) << r.error().to_debug_text();
    }
    FmfFile f = read_fmf(dir_ / "c.fmf");
    ASSERT_EQ(f.frame_count, 4u);
    ASSERT_EQ(f.bytes.size(), 41u + 4 * (8 + 15));
    const double stamps[] = {0.0, -1.5, 1.765e9 + 0.25, 1'765'000'000.0 + 125'000'000 * 1e-9};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(f.timestamp(i), stamps[i]) << i;
        EXPECT_EQ(f.image(i), packed_rows(frames[i])) << i;
    }
}

// More rows than one vectored write takes.
TEST_F(FmfWriterTest, TallPaddedFramesAreWrittenWhole) {
    Frame tall = make_frame(3, 2500, 5, 9);
    {
        FMFWriter w = create("tall.fmf", 3, 2500);
        expect_written(w, tall, 7.0);
        expect_written(w, tall, 8.0);
    }
    FmfFile f = read_fmf(dir_ / "tall.fmf");
    ASSERT_EQ(f.frame_count, 2u);
    ASSERT_EQ(f.chunks_present(), 2u);
    EXPECT_EQ(f.image(1), packed_rows(tall));
    EXPECT_EQ(f.timestamp(1), 8.0);
}

TEST_F(FmfWriterTest, FramesThatDoNotFitAreRefusedAndNothingIsWritten) {
    struct Case {
        const char* name;
        Frame frame;
        bool size_error;  // else an encoding error
    };
    Frame short_data = make_frame(8, 6, 10);
    short_data.image_data.resize(5 * 10 + 8 - 1);
    const Case cases[] = {
        {"transposed", make_frame(6, 8, 6), true},
        {"narrower", make_frame(7, 6, 8), true},
        {"stride_below_width",
         [] {
             Frame f = make_frame(8, 6, 8);
             f.stride = 7;
             return f;
         }(),
         true},
        {"data_shorter_than_its_rows", short_data, true},
        {"empty_data",
         [] {
             Frame f = make_frame(8, 6, 8);
             f.image_data.clear();
             return f;
         }(),
         true},
        {"bayer", make_frame(8, 6, 8, 0, PixelFormat(PixelFormatKind::BayerRGGB8)), false},
        {"mono16", make_frame(8, 6, 8, 0, PixelFormat::mono16(grabline::Endianness::Little)), false},
    };
    FMFWriter w = create("r.fmf", 8, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = w.write_with_timestamp(c.frame, 1.0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_debug_text(), std::string("Error(") +
                                                 (c.size_error ? "UnexpectedSize" : "UnexpectedEncoding") +
                                                 ", State { next_error: None, backtrace: None })");
        EXPECT_EQ(fs::file_size(dir_ / "r.fmf"), 41u);
    }
    // A frame whose data ends right after its last row is whole.
    Frame shortest = make_frame(8, 6, 10);
    shortest.image_data.resize(5 * 10 + 8);
    expect_written(w, shortest, 2.0);
    EXPECT_EQ(fs::file_size(dir_ / "r.fmf"), 41u + 56);
}

TEST_F(FmfWriterTest, TimestampSources) {
    Frame plain = make_frame(2, 2, 2);
    Frame with_device = plain;
    with_device.device_timestamp = grabline::DateTime{100, 500'000'000, 0};
    struct Case {
        TimestampSource source;
        const Frame* frame;
        std::optional<double> stored;  // nullopt: refused with `error`
        const char* error;
    };
    const Case cases[] = {
        {TimestampSource::HostTimestamps, &plain, plain.host_timestamp.to_unix_f64(), nullptr},
        {TimestampSource::DeviceTimestamps, &with_device, 100.5, nullptr},
        {TimestampSource::DeviceTimestamps, &plain, std::nullopt,
         "DeviceTimestamps specified, but not present"},
        {TimestampSource::CustomTimestamps, &with_device, std::nullopt,
         "CustomTimestamps specified, but not provided"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        std::string name = "t" + std::to_string(i++) + ".fmf";
        {
            FMFWriter w = create(name, 2, 2, PixelFormat::mono8(), c.source);
            auto r = w.write(*c.frame);
            if (c.stored) {
                EXPECT_TRUE(r);
            } else {
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().is<orvale::Msg>());
                EXPECT_EQ(r.error().to_text(), c.error);
            }
            // Every source takes an explicit timestamp.
            expect_written(w, *c.frame, 42.0);
        }
        FmfFile f = read_fmf(dir_ / name);
        std::vector<double> want;
        if (c.stored) want.push_back(*c.stored);
        want.push_back(42.0);
        ASSERT_EQ(f.frame_count, want.size());
        for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(f.timestamp(k), want[k]);
    }
}

TEST_F(FmfWriterTest, ReplacingAWriterClosesTheOldFile) {
    FMFWriter w = create("first.fmf", 2, 2);
    expect_written(w, make_frame(2, 2, 2), 1.0);
    expect_written(w, make_frame(2, 2, 2), 2.0);
    w = create("second.fmf", 2, 2);
    EXPECT_EQ(read_fmf(dir_ / "first.fmf").frame_count, 2u);
    EXPECT_EQ(read_fmf(dir_ / "second.fmf").frame_count, 0u);
}

// ---- Failures on the way to the disk -------------------------------------------------------

TEST_F(FmfWriterTest, UnsupportedLayoutsAreRefusedBeforeTheFileIsMade) {
    for (PixelFormat p : {PixelFormat::mono16(grabline::Endianness::Big), PixelFormat(PixelFormatKind::RGB8),
                          PixelFormat(PixelFormatKind::BayerRGGB16), PixelFormat(PixelFormatKind::YUV422)}) {
        SCOPED_TRACE(grabline::to_debug_text(p));
        auto r = FMFWriter::create(dir_ / "m.fmf", 4, 4, p, TimestampSource::HostTimestamps);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_debug_text(),
                  "Error(Msg(\"not yet implemented\"), State { next_error: None, backtrace: None })");
        EXPECT_FALSE(fs::exists(dir_ / "m.fmf"));
    }
}

TEST_F(FmfWriterTest, PathsThatCannotBeCreatedAreIoErrorsNamingThePath) {
    { std::ofstream(dir_ / "earlier.fmf") << "an earlier recording"; }
    fs::create_directory(dir_ / "folder");
    struct Case {
        fs::path path;
        int errnum;
    };
    const Case cases[] = {
        {dir_ / "earlier.fmf", EEXIST},
        {dir_ / "folder", EEXIST},
        {dir_ / "missing" / "x.fmf", ENOENT},
        {"/dev/full", EEXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = FMFWriter::create(c.path, 4, 4, PixelFormat::mono8(), TimestampSource::HostTimestamps);
        ASSERT_FALSE(r);
        const fmf::Io* io = r.error().kind_if<fmf::Io>();
        ASSERT_NE(io, nullptr) << r.error().to_debug_text();
        EXPECT_EQ(io->error.errnum, c.errnum);
        EXPECT_THAT(r.error().to_text(), HasSubstr("\"" + c.path.native() + "\""));
        EXPECT_THAT(r.error().to_text(), HasSubstr(std::strerror(c.errnum)));
    }
    // The existing recording is left as it was.
    std::ifstream in(dir_ / "earlier.fmf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an earlier recording");
}

// The disk fills in the middle of the second frame (a file-size limit stands in for the full
// disk): that frame fails and is cut off, so the file ends with the one whole frame and the count
// says so. Once there is room again, the next frame follows the whole one directly.
TEST_F(FmfWriterTest, AFramePartlyWrittenIsCutBackToTheLastWholeFrame) {
    const fs::path path = dir_ / "p.fmf";
    const std::size_t chunk = 8 + 16 * 12;
    const rlim_t limit = 41 + chunk + chunk / 2;
    int status = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{limit, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
        auto w = FMFWriter::create(path, 16, 12, PixelFormat::mono8(), TimestampSource::HostTimestamps);
        if (!w) return 11;
        // Padded rows, so the failure falls between row pieces of one vectored write.
        if (!w->write_with_timestamp(make_frame(16, 12, 20, 1), 1.0)) return 12;
        for (double ts : {2.0, 3.0}) {
            auto failed = w->write_with_timestamp(make_frame(16, 12, 20, 2), ts);
            if (failed || !failed.error().is<fmf::Io>() ||
                failed.error().kind_if<fmf::Io>()->error.errnum != EFBIG) {
                return 13;
            }
            if (fs::file_size(path) != 41 + chunk) return 14;
        }
        lim.rlim_cur = RLIM_INFINITY;
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 15;
        if (!w->write_with_timestamp(make_frame(16, 12, 20, 4), 4.0)) return 16;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    FmfFile f = read_fmf(path);
    EXPECT_EQ(f.bytes.size(), 41 + 2 * chunk);
    EXPECT_EQ(f.frame_count, 2u);
    EXPECT_EQ(f.timestamp(0), 1.0);
    EXPECT_EQ(f.image(0), packed_rows(make_frame(16, 12, 20, 1)));
    EXPECT_EQ(f.timestamp(1), 4.0);
    EXPECT_EQ(f.image(1), packed_rows(make_frame(16, 12, 20, 4)));
}

// A start on a full disk (no room even for the header; a file-size limit stands in for the full
// disk) fails with the system's error as an Io error and leaves no empty file behind.
TEST_F(FmfWriterTest, AStartThatCannotWriteTheHeaderRemovesItsFile) {
    const fs::path path = dir_ / "s.fmf";
    int status = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{0, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
        auto w = FMFWriter::create(path, 16, 12, PixelFormat::mono8(), TimestampSource::HostTimestamps);
        if (w || !w.error().is<fmf::Io>() || w.error().kind_if<fmf::Io>()->error.errnum != EFBIG) return 11;
        const std::string want =
            "Error(Io(Os { code: 27, message: \"File too large (os error 27)\" }), State { next_error: None, "
            "backtrace: None })";
        if (w.error().to_debug_text() != want) {
            std::fprintf(stderr, "printed form: %s\n", w.error().to_debug_text().c_str());
            return 12;
        }
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(dir_));
}

// A recording whose process is killed while frames keep coming keeps the count that the header
// held by then: the count moves on while frames arrive (not only when they pause or at the end),
// never goes back, names no frame beyond the file's whole chunks, and every counted frame reads
// back. How far the count trails depends on how soon the timer runs, so the test waits for it to
// move instead of timing it; on a disk and in memory (tmpfs) alike.
TEST_F(FmfWriterTest, KilledRecordingKeepsTheCountStoredWhileFramesCame) {
    std::vector<fs::path> dirs = {dir_};
    if (fs::is_directory("/dev/shm")) {
        std::string tmpl = "/dev/shm/fmf_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dirs.push_back(tmpl);
    }
    for (const fs::path& dir : dirs) {
        SCOPED_TRACE(dir.native());
        killed_recording(dir / "k.fmf");
        if (dir != dir_) fs::remove_all(dir);
    }
}

void FmfWriterTest::killed_recording(const fs::path& path) {
    // The header's count of a 4x3 MONO8 file ("MONO8" is 5 bytes) sits at byte 33.
    constexpr off_t kCountAt = 28 + 5;
    constexpr std::uint64_t kSeen = 100;
    int status = in_child([&] {
        auto w = FMFWriter::create(path, 4, 3, PixelFormat::mono8(), TimestampSource::HostTimestamps);
        if (!w) return 1;
        const int header = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (header < 0) return 2;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int after_seen = -1;
        for (int i = 0;; ++i) {
            if (!w->write_with_timestamp(make_frame(4, 3, 4, static_cast<std::uint8_t>(i)), i)) return 3;
            std::vector<std::uint8_t> field(8);
            if (::pread(header, field.data(), field.size(), kCountAt) != 8) return 4;
            const std::uint64_t count = le(field, 0, 8);
            if (after_seen < 0 && count >= kSeen) after_seen = 0;
            // Killed some frames after the count was seen, without dropping the writer.
            if (after_seen >= 0 && ++after_seen > 20) kill(getpid(), SIGKILL);
            if (after_seen < 0 && std::chrono::steady_clock::now() > give_up) return 5;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    FmfFile f = read_fmf(path);
    EXPECT_GE(f.frame_count, kSeen);
    ASSERT_LE(f.frame_count, f.chunks_present());
    for (std::size_t i = 0; i < f.frame_count; ++i) {
        EXPECT_EQ(f.image(i), packed_rows(make_frame(4, 3, 4, static_cast<std::uint8_t>(i))));
        EXPECT_EQ(f.timestamp(i), static_cast<double>(i));
    }
}

// Frames written just before the recording goes idle (a stopped external trigger) are counted in
// the header by the timer, so a process killed during the pause keeps them all.
TEST_F(FmfWriterTest, IdleRecordingKilledKeepsTheCountOfItsFrames) {
    const fs::path path = dir_ / "idle.fmf";
    pid_t pid = fork();
    if (pid == 0) {
        auto w = FMFWriter::create(path, 4, 3, PixelFormat::mono8(), TimestampSource::HostTimestamps);
        if (!w) _exit(1);
        for (int i = 0; i < 10; ++i) {
            if (!w->write_with_timestamp(make_frame(4, 3, 4, static_cast<std::uint8_t>(i)), i)) _exit(2);
        }
        for (;;) pause();
    }
    ASSERT_GT(pid, 0);
    // The timer stores the count within a second; wait well beyond that before the kill.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    while (read_fmf(path).frame_count != 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    FmfFile f = read_fmf(path);
    EXPECT_EQ(f.chunks_present(), 10u);
    EXPECT_EQ(f.frame_count, 10u);
}

// Whether files in `dir` are written back to a disk (not kept in memory).
bool written_back(const fs::path& dir) {
    struct statfs fs {};
    return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC;
}

// The header's count of a 4x3 MONO8 file ("MONO8" is 5 bytes, so it sits at byte 33), read
// through its own descriptor while the writer has the file.
std::uint64_t count_in_header(int fd) {
    std::vector<std::uint8_t> field(8);
    if (::pread(fd, field.data(), field.size(), 28 + 5) != 8) return ~std::uint64_t{0};
    return le(field, 0, 8);
}

// A disk whose write-back stalls (every wait for it takes ten minutes) holds back no store of the
// count: the timer names the frames written to the file, as a process that ends leaves them to
// the system whatever its write-back does. Each case runs in a child, which ends without waiting
// for a stalled thread.
TEST_F(FmfWriterTest, StalledWriteBackHoldsBackNoStoreOfTheCount) {
    if (!written_back(dir_)) GTEST_SKIP() << dir_ << " is in memory: its files have no write-back";
    const fs::path path = dir_ / "stalled.fmf";
    int status = in_child([&]() -> int {
        stall_writeback::set(std::chrono::minutes(10));
        auto w = FMFWriter::create(path, 4, 3, PixelFormat::mono8(), TimestampSource::HostTimestamps);
        if (!w) _exit(1);
        const int header = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        for (int i = 0; i < 10; ++i) {
            if (!w->write_with_timestamp(make_frame(4, 3, 4, static_cast<std::uint8_t>(i)), i)) _exit(2);
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count_in_header(header) != 10 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        _exit(count_in_header(header) == 10 ? 0 : 3);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no writer, 2: a write failed, 3: the count stayed behind";
    FmfFile f = read_fmf(path);
    EXPECT_EQ(f.chunks_present(), 10u);
    EXPECT_EQ(f.frame_count, 10u);
}

// Whether the system reports a file's pages under write-back (cachestat, Linux 6.5).
bool system_reports_writeback(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t range[2] = {0, 0};
    std::uint64_t counts[5] = {};
    const bool reports = fd >= 0 && ::syscall(451, fd, range, counts, 0) == 0;
    if (fd >= 0) ::close(fd);
    return reports;
}

// Sealing a file on another thread while its writer waits for a write-back that stalls: seal
// waits for nothing, the count names every frame appended, the file takes no more frames, and
// the writer's wait ends once the file is sealed.
TEST_F(FmfWriterTest, SealNamesEveryAppendedFrameAndEndsAStalledWriteBack) {
    if (!written_back(dir_)) GTEST_SKIP() << dir_ << " is in memory: its files have no write-back";
    if (!system_reports_writeback(dir_))
        GTEST_SKIP() << "the system does not report write-back (no cachestat): its wait cannot be cut";
    const fs::path path = dir_ / "sealed.fmf";
    constexpr int kFrames = 2;
    int status = in_child([&]() -> int {
        stall_writeback::set(std::chrono::minutes(10));
        auto w = FMFWriter::create(path, 512, 256, PixelFormat::mono8(), TimestampSource::HostTimestamps);
        if (!w) _exit(1);
        // 128 kB frames: the second one's write-back is beyond what may be under way before the
        // disk has written anything back, so the writer waits, and stalls.
        std::promise<void> stalled;
        std::atomic<bool> returned{false};
        std::thread([&] {
            for (int i = 0; i < kFrames; ++i) {
                if (!w->append(make_frame(512, 256, 512, static_cast<std::uint8_t>(i)))) _exit(2);
                if (i == kFrames - 1) stalled.set_value();
                w->write_back();
            }
            returned = true;
        }).detach();
        stalled.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (returned) _exit(3);
        const int header = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const auto before = std::chrono::steady_clock::now();
        w->seal();
        if (std::chrono::steady_clock::now() - before > std::chrono::seconds(5)) _exit(4);
        if (count_in_header(header) != kFrames + 0u) _exit(5);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!returned && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!returned) _exit(6);
        auto refused = w->append(make_frame(512, 256, 512));
        if (refused || refused.error().to_text() != "the file is sealed; it takes no more frames") _exit(7);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no writer, 2: a write failed, 3: the writer never stalled, "
                                         "4: seal waited, 5: count, 6: the wait went on, 7: taken";
    FmfFile f = read_fmf(path);
    EXPECT_EQ(f.chunks_present(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(f.frame_count, static_cast<std::uint64_t>(kFrames));
}

// Seal stores the count itself: frames appended after the timer's last store are named at once,
// before the timer runs again (the timer stores every 20 ms; each round seals within
// microseconds of its last append). A seal that left the store to the timer reads 2.
TEST_F(FmfWriterTest, SealStoresTheFramesAppendedSinceTheTimersLastStore) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const fs::path path = dir_ / ("seal" + std::to_string(round) + ".fmf");
        FMFWriter w = create(path.filename(), 4, 3);
        const orvale::UniqueFd header(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(w.append(make_frame(4, 3, 4, static_cast<std::uint8_t>(i))));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count_in_header(header.get()) != 2 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(count_in_header(header.get()), 2u) << "the timer never stored the count";
        ASSERT_TRUE(w.append(make_frame(4, 3, 4, 2)));
        w.seal();
        EXPECT_EQ(count_in_header(header.get()), 3u);
    }
}

// On a disk that writes back 3 MB/s, no wait for write-back that nothing can cut (the system's
// own wait, here the seam's sleep) lasts beyond a fraction of a second: the writer hands over
// no more than the disk has shown it writes back in that time, or waits in a way that can be cut.
TEST_F(FmfWriterTest, NoUncuttableWaitForASlowDiskOutlastsAFractionOfASecond) {
    if (!written_back(dir_)) GTEST_SKIP() << dir_ << " is in memory: its files have no write-back";
    const fs::path path = dir_ / "slow.fmf";
    int status = in_child([&]() -> int {
        stall_writeback::set_rate(std::uint64_t{3} << 20);
        auto w = FMFWriter::create(path, 1280, 1024, PixelFormat::mono8(), TimestampSource::HostTimestamps);
        if (!w) _exit(1);
        for (int i = 0; i < 20; ++i) {
            if (!w->write(make_frame(1280, 1024, 1280, static_cast<std::uint8_t>(i)))) _exit(2);
        }
        const auto longest = stall_writeback::longest_wait().count();
        std::fprintf(stderr, "longest wait: %lld ms\n", static_cast<long long>(longest));
        _exit(longest <= 400 ? 0 : 3);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no writer, 2: a write failed, 3: a wait outlasted 400 ms";
}

// How much the writer hands to the disk at a time and lets be under write-back, after a disk's
// ranges were written back at the given rates one after another.
struct PaceCase {
    const char* name;
    std::vector<double> rates;  // bytes per second, one per measured range
    std::uint64_t range;
    std::uint64_t in_flight;
};

class WritebackPaceTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(WritebackPaceTest, FollowsWhatTheDiskShowedWithinItsBounds) {
    using fmf::detail::WritebackPace;
    WritebackPace pace;
    for (double rate : GetParam().rates) {
        const std::uint64_t bytes = pace.range_bytes();
        pace.written_back(bytes, std::chrono::nanoseconds(static_cast<std::int64_t>(bytes / rate * 1e9)));
    }
    EXPECT_EQ(pace.range_bytes(), GetParam().range);
    EXPECT_EQ(pace.in_flight_bytes(), GetParam().in_flight);
}

constexpr double kMB = 1 << 20;
constexpr std::uint64_t kKiB = 1024;

INSTANTIATE_TEST_SUITE_P(
    Fmf, WritebackPaceTest,
    ::testing::Values(
        // Before any measurement: one range of the least size.
        PaceCase{"Unmeasured", {}, 128 * kKiB, 128 * kKiB},
        // 3 MB/s: a tenth of a second per range, a quarter second in flight.
        PaceCase{"SlowDisk", {3 * kMB, 3 * kMB, 3 * kMB}, 314572, 786432},
        // A fast disk reaches the most, doubling from one measurement to the next.
        PaceCase{"FastDiskOnce", {1000 * kMB}, 256 * kKiB, 256 * kKiB},
        PaceCase{"FastDisk", std::vector<double>(8, 1000 * kMB), 4096 * kKiB, 16384 * kKiB},
        // A disk that slows down is followed at once.
        PaceCase{"FastThenSlow",
                 {1000 * kMB, 1000 * kMB, 1000 * kMB, 1000 * kMB, 1000 * kMB, 1000 * kMB, 1000 * kMB,
                  1000 * kMB, 3 * kMB},
                 314572,
                 786432},
        // A disk that all but stalls: still one range.
        PaceCase{"Stalling", {0.01 * kMB}, 128 * kKiB, 128 * kKiB}),
    [](const ::testing::TestParamInfo<PaceCase>& i) { return std::string(i.param.name); });

}  // namespace
