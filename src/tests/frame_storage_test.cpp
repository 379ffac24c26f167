/*
 * Checks how many frame buffers are set aside and how long the recording queue may grow, given the
 * frame size, the frame rate and the memory room. A plan made at start is handed to the replan
 * functions, which fit the queue to a new rate, and the describe functions turn a plan into log
 * text that is compared word for word. Separate tests cover the follower that decides when
 * measured rates count as a change, and the reader that works out what a cgroup leaves. The tables
 * mostly state their results through the shared constants, while the log texts spell the numbers
 * out, so a changed constant shows there.
 */
#include "orvale_app/frame_storage.h"

#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "grabline/image_buffers.h"
#include "orvale/log.h"
#include "orvale_app/rate_follower.h"
#include "temp_dir/temp_dir.h"
#include "test_support.h"

namespace orvale {
namespace {

// Decimal, as the log prints it: 264 frames of 1,314,816 bytes are 347.1 million bytes, shown as
// 347 MB. The queue's byte cap is in binary units (1 GiB), so the two must not be mixed.
constexpr std::uint64_t kMB = 1'000'000;
// 1280x1024 MONO8 with a little padding after the last row, as a camera may deliver it.
constexpr std::uint64_t kLargeFrame = 1280 * 1024 + 4096;
// 76,800 bytes, small enough that the plan keeps no storage at all; only the queue's length is
// then left to check.
constexpr std::uint64_t kSmallFrame = 320 * 240;

// The storage and queue follow the frame rate and the queue's own caps while memory is plenty;
// the tightest of the limits decides when it is not, and the queue shrinks with the storage.
TEST(FrameStoragePlan, FollowsTheRateAndTheTightestBound) {
    // An empty fps stands for a rate that was not measured. The storage and the queue are stated
    // separately because the storage is the queue plus the headroom only while there is room for
    // both.
    struct Case {
        const char* what;
        std::uint64_t frame_bytes;
        std::optional<double> fps;
        MemoryRoom room;
        std::size_t storage_frames;
        std::size_t queue_frames;
        StorageBound bound;
    };
    // The fields are filled by position: what RLIMIT_AS leaves, what RLIMIT_DATA leaves, what the
    // cgroup leaves, and the memory available. An empty one sets no bound. A quarter of 64,000 MB
    // is 16,000 MB, far above the queue's 1 GiB cap, so here the queue's own length decides.
    const MemoryRoom plenty{std::nullopt, std::nullopt, std::nullopt, 64'000 * kMB};
    // Whole frames only: 1 GiB holds 816 frames of 1,314,816 bytes. Two seconds at 500 frames/s
    // would be 1,000 frames, so the byte cap is met before the cap on the frame count.
    const std::size_t byte_cap = kRecordingQueueBytes / kLargeFrame;
    // With 400 MB left by RLIMIT_AS, half is 200 MB, which holds 152 large frames; less the
    // headroom of 64, the queue gets 88. With 100 MB, half holds 38 frames, fewer than the
    // headroom: an unsigned subtraction would wrap to a huge queue, so the least queue of 16 is
    // expected while the storage stays at 38.
    const Case cases[] = {
        {"2 s at 100 frames/s", kLargeFrame, 100.0, plenty, 200 + kPoolHeadroomFrames, 200,
         StorageBound::QueueLength},
        {"2 s at 500 frames/s meets the 1 GiB cap", kLargeFrame, 500.0, plenty,
         byte_cap + kPoolHeadroomFrames, byte_cap, StorageBound::QueueLength},
        {"rate unknown: the caps", kLargeFrame, std::nullopt, plenty, byte_cap + kPoolHeadroomFrames,
         byte_cap, StorageBound::QueueLength},
        {"a rate that is no rate is unknown", kLargeFrame, 0.0, plenty, byte_cap + kPoolHeadroomFrames,
         byte_cap, StorageBound::QueueLength},
        {"2 s at 5 frames/s is below the least queue", kLargeFrame, 5.0, plenty, 16 + kPoolHeadroomFrames, 16,
         StorageBound::QueueLength},
        {"half of what RLIMIT_AS leaves",
         kLargeFrame,
         500.0,
         {400 * kMB, std::nullopt, std::nullopt, plenty.available},
         200 * kMB / kLargeFrame,
         200 * kMB / kLargeFrame - kPoolHeadroomFrames,
         StorageBound::AddressSpace},
        {"RLIMIT_DATA tighter than RLIMIT_AS",
         kLargeFrame,
         500.0,
         {400 * kMB, 300 * kMB, std::nullopt, plenty.available},
         150 * kMB / kLargeFrame,
         150 * kMB / kLargeFrame - kPoolHeadroomFrames,
         StorageBound::Data},
        {"the cgroup tightest",
         kLargeFrame,
         500.0,
         {400 * kMB, 300 * kMB, 250 * kMB, plenty.available},
         125 * kMB / kLargeFrame,
         125 * kMB / kLargeFrame - kPoolHeadroomFrames,
         StorageBound::Cgroup},
        {"a quarter of the memory available",
         kLargeFrame,
         500.0,
         {std::nullopt, std::nullopt, std::nullopt, 800 * kMB},
         200 * kMB / kLargeFrame,
         200 * kMB / kLargeFrame - kPoolHeadroomFrames,
         StorageBound::Available},
        {"room for less than the headroom keeps the least queue",
         kLargeFrame,
         500.0,
         {100 * kMB, std::nullopt, std::nullopt, plenty.available},
         50 * kMB / kLargeFrame,
         16,
         StorageBound::AddressSpace},
        {"no room at all",
         kLargeFrame,
         500.0,
         {0, std::nullopt, std::nullopt, plenty.available},
         0,
         16,
         StorageBound::AddressSpace},
        {"small frames: no storage, the queue still bounded",
         kSmallFrame,
         500.0,
         {100 * kMB, std::nullopt, std::nullopt, plenty.available},
         0,
         static_cast<std::size_t>(50 * kMB / kSmallFrame - kPoolHeadroomFrames),
         StorageBound::AddressSpace},
        {"small frames at their caps", kSmallFrame, 1000.0, plenty, 0, kRecordingQueueFrames,
         StorageBound::QueueLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FrameStoragePlan p = plan_frame_storage(c.frame_bytes, c.fps, c.room);
        EXPECT_EQ(p.storage_frames, c.storage_frames);
        EXPECT_EQ(p.recording_queue_frames, c.queue_frames);
        EXPECT_EQ(p.bound, c.bound);
        // The log text is made from the plan alone, so the plan has to carry the frame size
        // through unchanged.
        EXPECT_EQ(p.frame_bytes, c.frame_bytes);
    }
}

TEST(FrameStoragePlan, TheLogLineSaysWhatIsKeptAndWhy) {
    const MemoryRoom plenty{std::nullopt, std::nullopt, std::nullopt, 64'000 * kMB};
    // Two seconds at 100 frames/s make a queue of 200, and the headroom of 64 brings the storage
    // to 264.
    EXPECT_EQ(
        describe(plan_frame_storage(kLargeFrame, 100.0, plenty)),
        "frame storage: 264 frames of 1314816 bytes (347 MB) kept; the recording queue holds 200 frames "
        "(2.0 s at 100 frames/s); bounded by the recording queue's length (2 s of frames, at most 1000 "
        "frames and 1 GiB)");
    // Without a rate the queue would go to its 816-frame cap, but half of 700 MB holds 266 frames,
    // which leaves 202 after the headroom. The text names the whole 700 MB, not the half that was
    // used.
    EXPECT_EQ(
        describe(plan_frame_storage(kLargeFrame, std::nullopt,
                                    {700 * kMB, std::nullopt, std::nullopt, plenty.available})),
        "frame storage: 266 frames of 1314816 bytes (350 MB) kept; the recording queue holds 202 frames "
        "(the frame rate not measured); bounded by the address-space limit (RLIMIT_AS): half of the "
        "700 MB it leaves");
    // The text has its own form when no storage is kept. The queue still follows the rate: 2 s at
    // 50 frames/s are 100 frames.
    EXPECT_EQ(describe(plan_frame_storage(kSmallFrame, 50.0, plenty)),
              "frame storage: none kept for frames of 76800 bytes (the allocator reuses storage that small); "
              "the recording queue holds 100 frames (2.0 s at 50 frames/s); bounded by the recording queue's "
              "length (2 s of frames, at most 1000 frames and 1 GiB)");
}

// After a change of the camera's rate the queue covers 2 s at the new rate within the same caps
// and the room read at start; storage once made is kept when the rate falls.
TEST(FrameStorageReplan, FollowsTheRateWithinTheCapsAndTheRoomReadAtStart) {
    // The rate at start may be unknown, but a replan takes a plain number: it follows from a rate
    // that was measured.
    struct Case {
        const char* what;
        std::uint64_t frame_bytes;
        std::optional<double> start_fps;
        double fps;
        MemoryRoom room;
        std::size_t storage_frames;
        std::size_t queue_frames;
        StorageBound bound;
    };
    const MemoryRoom plenty{std::nullopt, std::nullopt, std::nullopt, 64'000 * kMB};
    // Half of 400 MB holds 152 large frames, so the queue can grow to 88 at most, whatever the
    // rate.
    const MemoryRoom tight{400 * kMB, std::nullopt, std::nullopt, plenty.available};
    const std::size_t byte_cap = kRecordingQueueBytes / kLargeFrame;
    // In the fall from 100 to 15 frames/s the queue goes from 200 to 30, while the storage stays
    // at the 264 frames made at start. Likewise, a start without a rate makes storage for the
    // 816-frame cap, and a later 50 frames/s shortens only the queue, to 100.
    const Case cases[] = {
        {"a rise from 15 to 100 frames/s", kLargeFrame, 15.0, 100.0, plenty, 200 + kPoolHeadroomFrames, 200,
         StorageBound::QueueLength},
        {"a fall from 100 to 15 frames/s keeps the storage", kLargeFrame, 100.0, 15.0, plenty,
         200 + kPoolHeadroomFrames, 30, StorageBound::QueueLength},
        {"a rise to 500 frames/s meets the 1 GiB cap", kLargeFrame, 15.0, 500.0, plenty,
         byte_cap + kPoolHeadroomFrames, byte_cap, StorageBound::QueueLength},
        {"small frames meet the 1000-frame cap", kSmallFrame, 100.0, 1000.0, plenty, 0, kRecordingQueueFrames,
         StorageBound::QueueLength},
        {"a rise meets half of what RLIMIT_AS left at start", kLargeFrame, 15.0, 500.0, tight,
         200 * kMB / kLargeFrame, 200 * kMB / kLargeFrame - kPoolHeadroomFrames, StorageBound::AddressSpace},
        {"a rate measured at last, after a start at the caps", kLargeFrame, std::nullopt, 50.0, plenty,
         byte_cap + kPoolHeadroomFrames, 100, StorageBound::QueueLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FrameStoragePlan start = plan_frame_storage(c.frame_bytes, c.start_fps, c.room);
        // The room is the same one the first plan was made from. By the time of a replan the kept
        // storage has itself used up memory, so a fresh reading would count it twice.
        const FrameStoragePlan p = replan_frame_storage(start, c.fps, c.room);
        EXPECT_EQ(p.storage_frames, c.storage_frames);
        EXPECT_EQ(p.recording_queue_frames, c.queue_frames);
        EXPECT_EQ(p.bound, c.bound);
        // An exact comparison holds because the rate is carried over, not computed.
        EXPECT_EQ(p.frames_per_second, c.fps);
    }
}

TEST(FrameStorageReplan, TheLogLineSaysTheNewLengthWhatItCoversAndWhy) {
    const MemoryRoom plenty{std::nullopt, std::nullopt, std::nullopt, 64'000 * kMB};
    const FrameStoragePlan slow = plan_frame_storage(kLargeFrame, 15.0, plenty);
    // A new plan holds only the new length, so the old one, 30 frames for 2 s at 15 frames/s, is
    // passed beside it.
    EXPECT_EQ(describe_replan(replan_frame_storage(slow, 100.0, plenty), slow.recording_queue_frames),
              "recording queue: now 200 frames (2.0 s at the camera's 100 frames/s), was 30 frames; bounded "
              "by the recording queue's length (2 s of frames, at most 1000 frames and 1 GiB)");
    const MemoryRoom tight{400 * kMB, std::nullopt, std::nullopt, plenty.available};
    // The seconds are worked out from the queue as it was cut, not from the 2 s aimed at: 88
    // frames at 500 frames/s last 0.176 s, printed as 0.2 s.
    EXPECT_EQ(
        describe_replan(replan_frame_storage(slow, 500.0, tight), slow.recording_queue_frames),
        "recording queue: now 88 frames (0.2 s at the camera's 500 frames/s), was 30 frames; bounded by "
        "the address-space limit (RLIMIT_AS): half of the 400 MB it leaves");
}

// The storage a longer queue needs is made in the pool before the queue grows, and the log says
// so once; a rate that leaves the length as it is makes nothing and logs nothing.
TEST(FrameStorageReplan, ARiseMakesTheStorageAndLogsTheNewQueue) {
    // Just above the pool's least size, so that the test makes little memory; in a pool of the
    // test's own, which gives it back at the end.
    constexpr std::uint64_t kFrame = grabline::kImageBufferMinBytes + 4096;
    grabline::ImageBufferPool pool;
    const MemoryRoom plenty{std::nullopt, std::nullopt, std::nullopt, 64'000 * kMB};
    testing_support::LogRecorder log;
    // Set before the first remake, so that the lines about the new queue reach the recorder.
    log::set_filter_spec("info");
    const FrameStoragePlan slow = plan_frame_storage(kFrame, 15.0, plenty);
    const FrameStoragePlan fast = remake_frame_storage(slow, 100.0, plenty, pool);
    EXPECT_EQ(fast.recording_queue_frames, 200u);
    EXPECT_EQ(fast.storage_frames, 200 + kPoolHeadroomFrames);
    // At least, not exactly: the pool may keep more bytes than the frames need.
    EXPECT_GE(pool.kept_bytes(), fast.storage_frames * kFrame);
    // 2 s at 100.4 frames/s are 200.8 frames, which gives 201: one frame longer, enough for new
    // storage and a second log line.
    const FrameStoragePlan same = remake_frame_storage(fast, 100.4, plenty, pool);
    EXPECT_EQ(same.recording_queue_frames, 201u);
    EXPECT_GE(pool.kept_bytes(), same.storage_frames * kFrame);
    const std::size_t kept = pool.kept_bytes();
    // 200.4 frames are rounded up to 201 as well, so the rate differs but the length does not.
    // Rounding to the nearest would give 200 and log a change.
    const FrameStoragePlan again = remake_frame_storage(same, 100.2, plenty, pool);
    EXPECT_EQ(again.recording_queue_frames, 201u);
    EXPECT_EQ(pool.kept_bytes(), kept);
    // The filter belongs to no object of this test, so it has to be set back by hand. The checks
    // above are EXPECTs, which do not return early, so this line is reached even after one fails.
    log::set_filter_spec("");
    const std::string text = log.text();
    EXPECT_NE(
        text.find("recording queue: now 200 frames (2.0 s at the camera's 100 frames/s), was 30 frames; "
                  "bounded by the recording queue's length (2 s of frames, at most 1000 frames and 1 "
                  "GiB)\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("recording queue: now 201 frames"), std::string::npos) << text;
    // The second search starts one character after the first match, so it finds only a repeated
    // line. If the first search found nothing, npos + 1 wraps to 0 and the whole text is searched
    // again, and the check above reports the missing line.
    EXPECT_EQ(text.find("recording queue: now 201 frames", text.find("recording queue: now 201 frames") + 1),
              std::string::npos)
        << text;
}

// Two measurements in a row more than a tenth away from the planned rate, on the same side,
// settle a change; one alone (a burst, a window across the change) does not. Without a planned
// rate, two in a row within a tenth of each other settle one.
TEST(RateFollower, TwoMeasurementsOnOneSideSettleAChange) {
    // The two lists run side by side and must have the same length: settled[i] is the answer to
    // measured[i].
    struct Case {
        const char* what;
        std::optional<double> planned;
        std::vector<double> measured;
        std::vector<std::optional<double>> settled;
    };
    const std::optional<double> none;
    // In the rise from 15, both 40 and 100 lie above 16.5, so the second settles the change, at
    // its own value and not at the mean of 70. In the burst, the 100 between the two 130s breaks
    // the row. Without a planned rate, 30 and 300 disagree, but 32 is within a tenth of the 30
    // before it and settles.
    const Case cases[] = {
        {"a rise", 15.0, {40.0, 100.0, 100.0}, {none, 100.0, none}},
        {"a fall", 100.0, {70.0, 50.0}, {none, 50.0}},
        {"within a tenth", 100.0, {109.0, 91.0, 109.0}, {none, none, none}},
        {"a burst alone", 100.0, {130.0, 100.0, 130.0, 99.0}, {none, none, none, none}},
        {"one above, one below", 100.0, {130.0, 70.0, 130.0}, {none, none, none}},
        {"planned for the new rate after a change",
         15.0,
         {100.0, 100.0, 100.0, 100.0, 15.0, 15.0},
         {none, 100.0, none, none, none, 15.0}},
        {"not measured at start", none, {30.0, 31.0}, {none, 31.0}},
        {"not measured at start, two that disagree",
         none,
         {30.0, 300.0, 30.0, 32.0},
         {none, none, none, 32.0}},
        {"no rate", 100.0, {0.0, -5.0, std::nan("")}, {none, none, none}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The follower remembers the measurement before and the planned rate, so every case needs
        // a new one.
        RateFollower follower(c.planned);
        for (std::size_t i = 0; i < c.measured.size(); ++i) {
            SCOPED_TRACE(i);
            // Nobody tells the follower that a replan was made: once it returns a rate, it
            // measures against that one. This is why a third 100 after the settled rise gives
            // nothing, and why two 15s later settle a fall.
            EXPECT_EQ(follower.on_rate(c.measured[i]), c.settled[i]);
        }
    }
}

// A cgroup folder tree as the kernel shows it, under a folder of the test's own.
class CgroupTree {
public:
    // The file must be a relative path: joining an absolute one would replace the root and write
    // outside the tree. The stream is a temporary, closed at the end of its statement, so the text
    // is on disk before the tree is read.
    void write(const std::string& file, const std::string& text) {
        const auto path = dir_.path() / file;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // The reference is good only as long as the tree object lives.
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    temp_dir::TempDir dir_{"orvale-cgroup-"};
};

// Version 2 and version 1 are both read; the tightest room over the cgroup and its ancestors
// counts; "max" and v1's huge number mean no limit; a path the namespace hides leaves the root.
TEST(CgroupMemoryRoom, TightestOverTheCgroupAndItsAncestors) {
    // An empty room means that no limit applies, whereas 0 means a limit with nothing left under
    // it; the two must not be confused.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // path below the root, text
        const char* own_cgroup;                                  // as /proc/self/cgroup shows it
        std::optional<std::uint64_t> room;
    };
    // The room is the limit less the use at one level, and the smallest over the levels counts: a
    // parent with 1000 and 400 used leaves 600 although the child has no limit. Use of 900 above a
    // limit of 500 gives 0, where an unsigned subtraction would wrap to an enormous room. In
    // version 1 the files lie below a folder named for the controller, and the line with "memory"
    // gives the path.
    const Case cases[] = {
        {"v2, the parent's limit tighter",
         {{"app/run/memory.max", "max\n"},
          {"app/run/memory.current", "100\n"},
          {"app/memory.max", "1000\n"},
          {"app/memory.current", "400\n"}},
         "0::/app/run\n",
         600},
        {"v2, its own limit tighter, the parent without one",
         {{"app/run/memory.max", "500\n"},
          {"app/run/memory.current", "100\n"},
          {"app/memory.max", "max\n"},
          {"app/memory.current", "100\n"}},
         "0::/app/run\n",
         400},
        {"v2, use above the limit", {{"a/memory.max", "500\n"}, {"a/memory.current", "900\n"}}, "0::/a\n", 0},
        {"v1 among other controllers",
         {{"memory/box/memory.limit_in_bytes", "2000\n"},
          {"memory/box/memory.usage_in_bytes", "500\n"},
          {"memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"memory/memory.usage_in_bytes", "500\n"}},
         "5:cpu,cpuacct:/\n4:memory:/box\n0::/\n",
         1500},
        {"v1 without a limit",
         {{"memory/box/memory.limit_in_bytes", "9223372036854771712\n"},
          {"memory/box/memory.usage_in_bytes", "500\n"}},
         "4:memory:/box\n",
         std::nullopt},
        {"a path the namespace hides: the root's own files",
         {{"memory.max", "800\n"}, {"memory.current", "300\n"}},
         "0::/elsewhere/deep\n",
         500},
        {"no cgroup file system", {}, "0::/app\n", std::nullopt},
        {"no cgroup line", {}, "garbage", std::nullopt},
        {"a path that leaves the tree", {}, "0::/../../etc\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for every case, since files left from an earlier one could set a tighter
        // limit on an ancestor.
        CgroupTree t;
        for (const auto& [file, text] : c.files) t.write(file, text);
        // The cgroup text and the root are both passed in, so the result does not depend on the
        // cgroup the test itself runs in.
        EXPECT_EQ(cgroup_memory_room(c.own_cgroup, t.root()), c.room);
    }
}

}  // namespace
}  // namespace orvale
