/*
 * Checks how recordings are named, opened, written and ended. Names come from
 * with_number_suffix(), which FmfRecorder's results show at work when a file of the wanted name
 * exists. The recorder tests drive start(), write() and stop() directly, then read the frame count
 * back from the file's header through fmf_count(). The last test goes through RecordingThread
 * instead, in a child process, with a WriterHold that stops the writer at a known frame so that
 * the numbers written and queued are fixed.
 */
#include "orvale_app/recording.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <child_process/child_process.h>

#include "orvale_app/fatal_exit.h"
#include "recording_thread.h"
#include "sim_fixture/sim_fixture.h"
#include "support/hold_gate.h"
#include "temp_dir/temp_dir.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;

// The extension starts at the last dot of the last path component: "dir/m.x.fmf" becomes
// "dir/m.x_2.fmf", while the dot in "a.b/movie" belongs to the directory. A dot that begins the
// name starts no extension, and the number 0 leaves the name as it is.
TEST(RecordingNames, SuffixGoesBeforeTheExtension) {
    struct Case {
        const char* name;
        const char* with_2;
    };
    const Case cases[] = {{"movie.fmf", "movie_2.fmf"},     {"a.b/movie", "a.b/movie_2"},
                          {"dir/m.x.fmf", "dir/m.x_2.fmf"}, {".hidden", ".hidden_2"},
                          {"dir/.hidden", "dir/.hidden_2"}, {"noext", "noext_2"}};
    for (const Case& c : cases) EXPECT_EQ(with_number_suffix(c.name, 2), c.with_2) << c.name;
    EXPECT_EQ(with_number_suffix("movie.fmf", 0), "movie.fmf");
}

// The pixel bytes and the timestamp follow from n, so frames can be told apart: n = 3 gives 8
// bytes of value 3 at second 1003.
grabline::Frame frame(std::uint64_t n, grabline::PixelFormat f = grabline::PixelFormat::mono8()) {
    grabline::Frame fr;
    fr.roi = {0, 0, 4, 2};
    fr.stride = 4;
    fr.image_data.assign(8, static_cast<std::uint8_t>(n));
    fr.frame_number = n;
    fr.host_timestamp.unix_seconds = static_cast<std::int64_t>(1000 + n);
    fr.pixel_format = f;
    return fr;
}

// The frame count stored in an FMF file's header (after the format text).
std::uint64_t fmf_count(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), {});
    std::uint32_t len = 0;
    // The text's length is at byte 4 and the text itself starts at byte 8; the count lies 20 bytes
    // past its end. A text of 5 bytes puts the count at byte 8 + 5 + 20 = 33. memcpy is used
    // because such an offset need not be aligned.
    std::memcpy(&len, b.data() + 4, 4);
    std::uint64_t count = 0;
    std::memcpy(&count, b.data() + 8 + len + 20, 8);
    return count;
}

class FmfRecorderTest : public ::testing::Test {
protected:
    temp_dir::TempDir tmp_{"orvale-rec-"};
    // Initialised from tmp_, so it must stay declared after it.
    const fs::path dir_ = tmp_.path();
};

TEST_F(FmfRecorderTest, StartsNeverReplaceAFile) {
    { std::ofstream(dir_ / "m.fmf") << "older"; }
    FmfRecorder rec(4, 2, grabline::PixelFormat::mono8());
    const std::string name = (dir_ / "m.fmf").native();
    EXPECT_TRUE(rec.start(name));
    EXPECT_TRUE(rec.write(frame(1)));
    EXPECT_EQ(rec.filename(), (dir_ / "m_1.fmf").native());
    EXPECT_TRUE(rec.start(name));  // the same name again, as two starts in one second give
    EXPECT_TRUE(rec.write(frame(2)));
    EXPECT_TRUE(rec.write(frame(3)));
    EXPECT_EQ(rec.filename(), (dir_ / "m_2.fmf").native());
    rec.stop();
    EXPECT_FALSE(rec.is_open());
    EXPECT_EQ(rec.filename(), "");
    // The counts and the old text are read after stop(), when the recorder has no file open.
    std::ifstream older(dir_ / "m.fmf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}), "older");
    EXPECT_EQ(fmf_count(dir_ / "m_1.fmf"), 1u);
    EXPECT_EQ(fmf_count(dir_ / "m_2.fmf"), 2u);
}

TEST_F(FmfRecorderTest, AStartThatFailsIsLoggedAndLeavesNoFileOpen) {
    fs::path read_only = dir_ / "ro";
    fs::create_directory(read_only);
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(read_only.c_str(), W_OK) == 0) read_only = "/sys";  // root writes anywhere else
    struct Case {
        const char* name;
        std::string path;
        grabline::PixelFormat format;
        const char* text;
    };
    const Case cases[] = {
        {"pixel format", (dir_ / "a.fmf").native(), grabline::PixelFormat::mono16(grabline::Endianness::Big),
         "not yet implemented"},
        {"read-only directory", (read_only / "a.fmf").native(), grabline::PixelFormat::mono8(),
         "failed to create"},
        {"missing directory", (dir_ / "no" / "a.fmf").native(), grabline::PixelFormat::mono8(),
         "No such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_fixture::LogRecorder logs("info");
        FmfRecorder rec(4, 2, c.format);
        EXPECT_FALSE(rec.start(c.path));
        EXPECT_FALSE(rec.is_open());
        auto msgs = logs.messages("orvale");
        // Ends the test here on an empty log, since back() below needs at least one message.
        ASSERT_FALSE(msgs.empty());
        EXPECT_THAT(msgs.back(), ::testing::StartsWith("could not start recording to "));
        EXPECT_THAT(msgs.back(), ::testing::HasSubstr(c.text));
        EXPECT_TRUE(rec.write(frame(1, c.format)));  // no file: nothing happens
    }
    // The pixel format case names this path in a writable directory, so its refusal must not leave
    // an empty file behind.
    EXPECT_FALSE(fs::exists(dir_ / "a.fmf"));
    // Names the directory anew, because read_only may have been changed to "/sys" above.
    fs::permissions(dir_ / "ro", fs::perms::owner_all);
}

TEST_F(FmfRecorderTest, AFailedWriteStopsTheRecordingAndKeepsTheFrames) {
    sim_fixture::LogRecorder logs("info");
    FmfRecorder rec(4, 2, grabline::PixelFormat::mono8());
    ASSERT_TRUE(rec.start((dir_ / "w.fmf").native()));
    EXPECT_TRUE(rec.write(frame(1)));
    grabline::Frame odd = frame(2);
    // The recorder was made for frames 4 wide. The mismatch makes write() return false and close
    // the file, whose header still counts the one good frame.
    odd.roi.width = 3;  // a frame the file cannot take
    EXPECT_FALSE(rec.write(odd));
    EXPECT_FALSE(rec.is_open());
    EXPECT_THAT(logs.messages("orvale").back(),
                ::testing::HasSubstr("stopped: fmf::FMFError: UnexpectedSize"));
    EXPECT_EQ(fmf_count(dir_ / "w.fmf"), 1u);
}

// Holds the writer at the frame numbered `at`, once it has taken it off the queue and before it
// writes it, until the test lets it go.
class WriterHold final : public FrameObserver {
public:
    explicit WriterHold(std::uint64_t at) : at_(at) {}
    void on_frame(const grabline::Frame&, grabline::DateTime, std::chrono::nanoseconds) override {}
    void on_taken(const grabline::Frame& f) override {
        // Frames with other numbers pass straight through, so with `at` = 2 the frames 0 and 1 get
        // written first.
        if (f.frame_number == at_) gate.hold();
    }
    testing_support::HoldGate gate;

private:
    const std::uint64_t at_;
};

// The process ends while the writer holds a frame it has taken and not yet written: the file is
// sealed with the frames written before it, and the line counts that frame with those queued.
TEST_F(FmfRecorderTest, TheEndCountsTheFrameTheWriterHoldsWithThoseStillQueued) {
    const fs::path path = dir_ / "held.fmf";
    // A child process is used because the exit finishers and the exit itself belong to a whole
    // process. Its exit codes 2 and 3 tell a thread that did not start from a writer that never
    // reached the gate.
    const auto end = child_process::run_child([&](int out) {
        sim_fixture::LogRecorder logs("info");
        auto hold = std::make_shared<WriterHold>(2);
        auto thread = RecordingThread::start({4, 2, grabline::PixelFormat::mono8(), 10, hold});
        if (!thread) std::_Exit(2);
        (*thread)->start_recording(path.native(), 1);
        for (std::uint64_t n = 0; n < 5; ++n) (*thread)->record(frame(n));
        // Without this wait the writer could still be at frame 0 or 1 when the finishers run. Once
        // it is held, frames 0 and 1 are written, 2 is in its hands and 3 and 4 are queued: 2
        // frames in the file and 3 unfinished.
        if (!hold->gate.wait_until_held()) std::_Exit(3);
        run_exit_finishers();
        hold->gate.release();
        std::string text;
        for (const auto& m : logs.messages("orvale")) text += m + "\n";
        (void)!::write(out, text.data(), text.size());
        // Ends without running destructors or exit handlers, so nothing further is done to the
        // recording after the finishers.
        std::_Exit(0);
    });
    EXPECT_EQ(end.status, 0) << end.output;
    EXPECT_THAT(end.output, ::testing::HasSubstr("recording to \"" + path.native() +
                                                 "\" finished without the 3 frames still queued for it\n"));
    EXPECT_EQ(fmf_count(path), 2u);
}

}  // namespace
}  // namespace orvale
