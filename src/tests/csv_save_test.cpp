/*
 * Checks how tracked points are saved as a CSV file with a JPEG snapshot beside it. The format
 * tests compare the header and row text directly, while the fixture tests drive a CsvSaveState
 * through its cycle: switching on only requests a start, the next tracked frame makes the pair,
 * later frames append rows, and switching off or a failure ends saving. A fixed clock gives every
 * pair the same time stamp, so file names are known in advance and name clashes can be provoked.
 * Full-disk cases run in a forked child, because the file-size limit they set applies to the whole
 * process.
 */
#include "orvale_app/csv_save.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

#include "temp_dir/temp_dir.h"
#include "test_support.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;
using image_tracker::FoundPoint;
using image_tracker::TrackingConfig;
using Mode = CsvSaveState::Mode;
using testing_support::fixed_time;

// The same digits are written out in the first line of kDefaultHeader, so the two have to change
// together.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

constexpr const char* kDefaultHeader =
    "# CSV file saved by orvale (0123456789abcdef0123456789abcdef01234567).\n"
    "# -- start of yaml config --\n"
    "# ---\n"
    "# do_update_background_model: true\n"
    "# polarity: DetectAbsDiff\n"
    "# alpha: 0.009999999776482582\n"
    "# n_sigma: 7\n"
    "# bright_non_gaussian_cutoff: 255\n"
    "# bright_non_gaussian_replacement: 5\n"
    "# bg_update_interval: 100\n"
    "# diff_threshold: 5\n"
    "# threshold_fraction: 0.5\n"
    "# use_cmp: true\n"
    "# max_num_points: 5\n"
    "# feature_window_size: 10\n"
    "# clear_fraction: 0.30000001192092896\n"
    "# despeckle_threshold: 5\n"
    "# valid_region: Everything\n"
    "# -- end of yaml config --\n"
    "timestamp,frame,x_px,y_px\n";

// Builds a 16 × 8 frame without row padding. Pixel values wrap at 256, so pixel 37 holds 259 - 256
// = 3. The format is only a label: the buffer has 128 bytes whichever one is passed.
grabline::Frame make_frame(std::uint64_t number, std::int64_t seconds, std::uint32_t nanos,
                           grabline::PixelFormat format = grabline::PixelFormat::mono8()) {
    grabline::Frame f;
    f.roi = {0, 0, 16, 8};
    f.stride = 16;
    f.image_data.resize(16 * 8);
    for (std::size_t i = 0; i < f.image_data.size(); ++i) f.image_data[i] = static_cast<std::uint8_t>(i * 7);
    f.frame_number = number;
    f.host_timestamp.unix_seconds = seconds;
    f.host_timestamp.nanoseconds = nanos;
    f.pixel_format = format;
    return f;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so comparing with non-empty text also proves that the file exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order of the members matters: root_ is taken from tmp_ and dir_ from root_, and members are
// initialized in the order of declaration.
class CsvSaveTest : public ::testing::Test {
protected:
    // Every state made here prints to the same notices_, so the text adds up when a test makes
    // several states.
    std::unique_ptr<CsvSaveState> make_state(fs::path dir) {
        return std::make_unique<CsvSaveState>(std::move(dir), kRevision, notices_, fixed_time);
    }

    temp_dir::TempDir tmp_{"orvale-csv-"};
    const fs::path root_ = tmp_.path();
    const fs::path dir_ = root_ / "a" / "b";  // missing parents are made
    std::ostringstream notices_;
    TrackingConfig config_;
};

TEST(CsvFormat, HeaderOfTheDefaultConfiguration) {
    EXPECT_EQ(csv_header(kRevision, image_tracker::tracking_config_to_yaml(TrackingConfig{})),
              kDefaultHeader);
}

TEST(CsvFormat, HeaderLinesSplitAtLineFeeds) {
    struct Case {
        // The expected comment lines between the two config markers; an empty configuration gives
        // none, and the markers follow each other directly.
        const char* yaml;
        const char* lines;
    };
    const Case cases[] = {
        {"a\r\nb\n\nc\n", "# a\n# b\n# \n# c\n"},  // CR dropped, empty middle line kept, no empty tail
        {"a\nb", "# a\n# b\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string h = csv_header("r", c.yaml);
        const std::string start = "# CSV file saved by orvale (r).\n# -- start of yaml config --\n";
        const std::string end = "# -- end of yaml config --\ntimestamp,frame,x_px,y_px\n";
        EXPECT_EQ(h, start + c.lines + end) << c.yaml;
    }
}

// The first time is 12.3456 s and rounds to 12.346. The last one is 0.9996 s past a full second,
// so rounding carries into the seconds and gives 1765700001.000. Among the coordinates, 0.05f is
// stored slightly above 0.05 and therefore becomes 0.1. The largest 64-bit frame number must come
// out with all its digits, which it would lose if it went through a double.
TEST(CsvFormat, RowsRoundTimestampToMillisecondsAndPointsToTenths) {
    grabline::Frame f = make_frame(77, 12, 345'600'000);
    std::vector<FoundPoint> points{{12.34f, 240.0f, std::nullopt, 9}, {0.05f, 1023.96f, 0.5f, 1}};
    EXPECT_EQ(csv_rows(f, points), "12.346,77,12.3,240.0\n12.346,77,0.1,1024.0\n");
    EXPECT_EQ(csv_rows(f, {}), "");
    // A present-day timestamp keeps its millisecond digits in double precision.
    EXPECT_EQ(csv_rows(make_frame(18446744073709551615u, 1765700000, 999'600'000), {{1, 2, {}, 0}}),
              "1765700001.000,18446744073709551615,1.0,2.0\n");
}

TEST_F(CsvSaveTest, PairIsMadeAtTheFirstTrackedFrameAndRowsFollow) {
    auto s = make_state(dir_);
    s->set_is_saving(true);
    EXPECT_EQ(s->mode(), Mode::StartRequested);
    EXPECT_FALSE(fs::exists(dir_));

    // The value 1.25 is exact in binary and lies halfway between two tenths; it is expected as
    // 1.2, the even neighbour.
    std::vector<FoundPoint> two{{1.25f, 2.0f, {}, 3}, {4.0f, 5.5f, {}, 3}};
    ASSERT_TRUE(s->on_tracked_frame(make_frame(10, 100, 0), two, config_));  // makes the pair, no rows
    ASSERT_TRUE(s->on_tracked_frame(make_frame(11, 100, 10'000'000), two, config_));
    // A frame without points adds no row, so the file goes from frame 11 to frame 13.
    ASSERT_TRUE(s->on_tracked_frame(make_frame(12, 100, 20'000'000), {}, config_));
    ASSERT_TRUE(s->on_tracked_frame(make_frame(13, 100, 30'000'000), {two[0]}, config_));

    const fs::path csv = dir_ / "tarvik20180321_142530.csv";
    EXPECT_EQ(s->csv_path(), csv);
    // Rows are in the file without any flush or close.
    EXPECT_EQ(read_file(csv),
              std::string(kDefaultHeader) + "100.010,11,1.2,2.0\n100.010,11,4.0,5.5\n100.030,13,1.2,2.0\n");
    // The whole text is compared, so the notice must have been printed once and not again for each
    // frame.
    EXPECT_EQ(notices_.str(), "saving data to " + csv.native() + ".\n");

    // The snapshot is a JPEG of the first frame, 16 × 8 grey.
    std::string jpeg = read_file(dir_ / "tarvik20180321_142530.jpg");
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    // Only the JPEG header is read; size and colour space are checked, not the pixels.
    ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                  static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs),
              0);
    tjDestroy(tj);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
    EXPECT_EQ(cs, TJCS_GRAY);

    s->set_is_saving(false);
    EXPECT_EQ(s->mode(), Mode::NotSaving);
    EXPECT_THAT(notices_.str(), ::testing::EndsWith(".\nstopping data saving.\n"));
}

// The steps run in order on one state, each starting from the mode the previous one left, so
// adding or moving a step changes what the following ones test.
TEST_F(CsvSaveTest, SwitchNoticesFollowTheStateTable) {
    struct Step {
        bool on;
        bool frame_after;  // a tracked frame follows the switch
        Mode mode;
        // Null means the text is not compared, because that notice contains the path of the new
        // file.
        const char* notice;  // printed by this step
    };
    const Step steps[] = {
        {false, false, Mode::NotSaving, ""},                         // off while off: silent
        {true, false, Mode::StartRequested, ""},                     //
        {true, false, Mode::StartRequested, ""},                     // on again: still requested
        {false, false, Mode::NotSaving, "stopping data saving.\n"},  // off before any file
        {true, true, Mode::Saving, nullptr},                         // pair made ("saving data to ...")
        {true, false, Mode::StartRequested, ""},                     // on while saving: closed silently
        {false, false, Mode::NotSaving, "stopping data saving.\n"},
    };
    auto s = make_state(dir_);
    for (const Step& st : steps) {
        // The length before the switch marks where this step's own output begins in the shared
        // stream.
        std::size_t before = notices_.str().size();
        s->set_is_saving(st.on);
        if (st.frame_after) {
            ASSERT_TRUE(s->on_tracked_frame(make_frame(1, 1, 0), {}, config_));
        }
        EXPECT_EQ(s->mode(), st.mode);
        if (st.notice) {
            EXPECT_EQ(notices_.str().substr(before), st.notice);
        }
    }
}

TEST_F(CsvSaveTest, ExistingNamesGetTheSameSuffixOnBothFiles) {
    // An ofstream does not create folders, so the folder has to exist before the earlier file is
    // written.
    fs::create_directories(dir_);
    { std::ofstream(dir_ / "tarvik20180321_142530.csv") << "earlier"; }  // only the CSV of a pair exists
    auto s = make_state(dir_);
    for (int i = 0; i < 2; ++i) {  // two pairs in the same second
        // In the second pass the state is still saving, so this call closes the first pair and
        // requests a new one. The plain name and "_1" are taken by then, which leaves "_2" for
        // both files.
        s->set_is_saving(true);
        ASSERT_TRUE(s->on_tracked_frame(make_frame(1, 1, 0), {}, config_));
    }
    EXPECT_EQ(read_file(dir_ / "tarvik20180321_142530.csv"), "earlier");
    // The missing snapshot proves that a name counts as taken when only one file of its pair
    // exists.
    EXPECT_FALSE(fs::exists(dir_ / "tarvik20180321_142530.jpg"));
    for (const char* stem : {"tarvik20180321_142530_1", "tarvik20180321_142530_2"}) {
        EXPECT_EQ(read_file(dir_ / (std::string(stem) + ".csv")), kDefaultHeader) << stem;
        EXPECT_GT(fs::file_size(dir_ / (std::string(stem) + ".jpg")), 100u) << stem;
    }
    EXPECT_EQ(s->csv_path(), dir_ / "tarvik20180321_142530_2.csv");
}

// Where the pair cannot be made, saving stops with an error and nothing is left half-made.
TEST_F(CsvSaveTest, FailuresToMakeThePairStopSaving) {
    { std::ofstream(root_ / "plain-file") << "x"; }
    // As root a mode of 0555 does not stop writes; /sys refuses new files to everyone.
    fs::path read_only = root_ / "ro";
    fs::create_directory(read_only);
    // Without write permission the folder can be entered, but no file can be created in it.
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(read_only.c_str(), W_OK) == 0) read_only = "/sys";
    struct Case {
        const char* name;
        fs::path dir;
        grabline::PixelFormat format;
        const char* text;
    };
    // Each case stops the start at a different stage: making the folder, creating the snapshot
    // file, and encoding the frame.
    const Case cases[] = {
        {"directory under a file", root_ / "plain-file" / "d", grabline::PixelFormat::mono8(),
         "could not create directory"},
        {"read-only directory", read_only, grabline::PixelFormat::mono8(), "could not create snapshot"},
        {"frame the encoder refuses", dir_, grabline::PixelFormat::mono16(grabline::Endianness::Little),
         "jpeg convert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make_state(c.dir);
        s->set_is_saving(true);
        auto r = s->on_tracked_frame(make_frame(1, 1, 0, c.format), {}, config_);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().to_text(), ::testing::HasSubstr(c.text));
        EXPECT_EQ(s->mode(), Mode::NotSaving);
        // Later frames do nothing until the switch is turned on again.
        EXPECT_TRUE(s->on_tracked_frame(make_frame(2, 1, 0), {{1, 1, {}, 1}}, config_));
    }
    // The "saving data to" notice must not appear when a start fails; the failure is reported only
    // through the returned error.
    EXPECT_EQ(notices_.str(), "");
    // Names the folder directly, since read_only may point to /sys by now.
    fs::permissions(root_ / "ro", fs::perms::owner_all);
}

// Runs body in a forked copy of the test process and returns its exit code, so limits and signal
// settings changed there never reach the other tests. Failed expectations in the child would not
// be counted by the parent, so body reports through its return value: 0 for success and a
// different number for each failing step. 100 means the child did not exit normally, for example
// because a signal killed it.
int in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    // _exit ends the child right here, without running the fixture's destructors or the rest of
    // the test a second time.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A full disk (a file-size limit stands in for it) while rows are written stops saving; the
// rows before stay in the file and the row cut short is cut off.
TEST_F(CsvSaveTest, AFullDiskWhileWritingRowsStopsSavingAtTheLastWholeRow) {
    const std::size_t header = std::string(kDefaultHeader).size();
    const std::size_t row = std::string("1.000,2,1.0,1.0\n").size();
    const fs::path dir = dir_;
    int code = in_child([&] {
        std::ostringstream out;
        CsvSaveState s(dir, kRevision, out, fixed_time);
        s.set_is_saving(true);
        if (!s.on_tracked_frame(make_frame(1, 1, 0), {}, config_)) return 1;  // snapshot and header
        // By default this signal kills a process that writes past its file-size limit. When it is
        // ignored, the write fails with an error that the saving code can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // A row has 16 bytes, so the limit lies 24 bytes past the header: the first row fits, and
        // the second is cut after 8 bytes. It is set only after the pair has been made, so that
        // the start itself succeeds.
        rlimit lim{header + row + row / 2, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
        if (!s.on_tracked_frame(make_frame(2, 1, 0), {{1, 1, {}, 1}}, config_)) return 3;
        auto r = s.on_tracked_frame(make_frame(3, 1, 0), {{1, 1, {}, 1}}, config_);
        if (r || r.error().to_text().find("could not write CSV file") == std::string::npos) return 4;
        return s.mode() == Mode::NotSaving ? 0 : 5;
    });
    ASSERT_EQ(code, 0);
    // The child wrote to the same folder on disk, so the parent can check the result. The 8 bytes
    // of the second row must be gone.
    EXPECT_EQ(read_file(dir_ / "tarvik20180321_142530.csv"),
              std::string(kDefaultHeader) + "1.000,2,1.0,1.0\n");
}

// A start that fails on a full disk, in the snapshot or in the CSV header, removes the pair it
// made; an earlier pair under the same stem is left alone.
TEST_F(CsvSaveTest, AStartThatFailsOnAFullDiskRemovesItsFiles) {
    fs::create_directories(dir_);
    // An ordinary run in the parent gives the size of a whole snapshot and also leaves the earlier
    // pair that the failing starts must not touch.
    std::uintmax_t snapshot = 0;
    {
        auto s = make_state(dir_);
        s->set_is_saving(true);
        ASSERT_TRUE(s->on_tracked_frame(make_frame(1, 1, 0), {}, config_));
        snapshot = fs::file_size(dir_ / "tarvik20180321_142530.jpg");
    }
    const std::string earlier = read_file(dir_ / "tarvik20180321_142530.csv");
    // The limit is per file: between the two sizes, the snapshot is written whole and the header
    // is cut short.
    const std::size_t header = std::string(kDefaultHeader).size();
    // The third limit is the mean of the two sizes and works only if the snapshot is the smaller
    // one. With 300 and 700 bytes, for example, it would be 500: enough for the snapshot but not
    // for the header.
    ASSERT_LT(snapshot, header);
    struct Case {
        const char* name;
        rlim_t limit;
        const char* text;
    };
    const Case cases[] = {
        {"no room at all", 0, "could not write snapshot"},
        {"room for part of the snapshot", snapshot / 2, "could not write snapshot"},
        {"room for part of the header", (snapshot + header) / 2, "could not write CSV file"},
    };
    const fs::path dir = dir_;
    // The cases share one folder, so each must remove its own files before the next one starts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int code = in_child([&] {
            std::ostringstream out;
            CsvSaveState s(dir, kRevision, out, fixed_time);
            s.set_is_saving(true);
            std::signal(SIGXFSZ, SIG_IGN);
            // Here the limit is set before the first tracked frame, so it already applies while
            // the pair is being made.
            rlimit lim{c.limit, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
            auto r = s.on_tracked_frame(make_frame(1, 1, 0), {}, config_);
            if (r || r.error().to_text().find(c.text) == std::string::npos) return 3;
            return s.mode() == Mode::NotSaving ? 0 : 4;
        });
        ASSERT_EQ(code, 0);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
        // A directory iterator returns entries in no fixed order, so the names are sorted before
        // the comparison.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"tarvik20180321_142530.csv", "tarvik20180321_142530.jpg"}));
    }
    // The names alone would not show whether the earlier files had been overwritten or shortened,
    // so the CSV text and the snapshot size are compared too.
    EXPECT_EQ(read_file(dir_ / "tarvik20180321_142530.csv"), earlier);
    EXPECT_EQ(fs::file_size(dir_ / "tarvik20180321_142530.jpg"), snapshot);
}

}  // namespace
}  // namespace orvale
