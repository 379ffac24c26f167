// Acquisition, frames and the frame stream polled from an event loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "backend_fixture.h"
#include "orvale/asio.h"
#include "orvale/unique_fd.h"

namespace grabline_dc1394::testing {
namespace {

using grabline::Frame;
using grabline::PixelFormat;
using grabline::PixelFormatKind;
using sim_fixture::calls_starting;
using namespace std::chrono_literals;

// Color coding values given to the simulated camera. The tests expect one byte per pixel for MONO8
// and RAW8 and two for MONO16, while frames in RGB8 are refused.
constexpr std::uint32_t MONO8 = 352, MONO16 = 357, RAW8 = 361, RGB8 = 356;

using Capture = Backend;

// Runs each coding against a fresh simulated bus, so a row depends only on its own camera
// settings. Two frames are queued before either is taken, which checks their order and numbering
// as well as the conversion.
TEST_F(Capture, FramesOfEachCoding) {
    struct Case {
        const char* name;
        std::uint32_t coding, filter;
        // Decides the result only in the two MONO16 rows, which are otherwise identical: 1 is
        // expected to give little-endian pixels and 0 big-endian ones.
        int little_endian;
        PixelFormat format;
        std::uint32_t bytes_per_pixel;
    };
    // For RAW8 the filter picks the Bayer layout: 512 to 515 give RGGB, GBRG, GRBG and BGGR in
    // that order, and 777, outside that range, is expected to come out as BGGR too. The last
    // column feeds the stride check: 64 pixels give 64 bytes per row at one byte each and 128 at
    // two.
    const Case cases[] = {
        {"MONO8", MONO8, 512, 0, PixelFormat::mono8(), 1},
        {"RAW8 RGGB", RAW8, 512, 0, PixelFormat(PixelFormatKind::BayerRGGB8), 1},
        {"RAW8 GBRG", RAW8, 513, 0, PixelFormat(PixelFormatKind::BayerGBRG8), 1},
        {"RAW8 GRBG", RAW8, 514, 0, PixelFormat(PixelFormatKind::BayerGRBG8), 1},
        {"RAW8 BGGR", RAW8, 515, 0, PixelFormat(PixelFormatKind::BayerBGGR8), 1},
        {"RAW8 other filter", RAW8, 777, 0, PixelFormat(PixelFormatKind::BayerBGGR8), 1},
        {"MONO16 little", MONO16, 512, 1, PixelFormat::mono16(grabline::Endianness::Little), 2},
        {"MONO16 big", MONO16, 512, 0, PixelFormat::mono16(grabline::Endianness::Big), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_dc1394_reset();
        auto cam = sim_fixture::camera(1);
        cam.max_width = 64;
        cam.max_height = 48;
        cam.color_coding = c.coding;
        cam.color_filter = c.filter;
        cam.little_endian = c.little_endian;
        open(cam);
        ASSERT_TRUE(camera_->acquisition_start());
        auto first = push(3);
        auto second = push(9);
        // Read after both pushes, so the host timestamps are expected to reflect when a frame is
        // taken. A time recorded at delivery could lie before this value and fail the comparison
        // below.
        auto before = grabline::DateTime::now_local();
        for (auto [bytes, number] : {std::pair{first, 0u}, std::pair{second, 1u}}) {
            auto f = camera_->next_frame(std::nullopt);
            ASSERT_TRUE(f) << f.error().to_text();
            // The image may be longer than the bytes delivered, so only the leading part is
            // compared. The size is asserted first because std::equal would otherwise read past
            // the end of the image.
            ASSERT_GE(f->image_data.size(), bytes.size());
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), f->image_data.begin()));
            EXPECT_EQ(f->frame_number, number);
            EXPECT_EQ(f->roi, (grabline::FrameROI{0, 0, 64, 48}));
            EXPECT_EQ(f->stride, 64 * c.bytes_per_pixel);
            EXPECT_EQ(f->pixel_format, c.format) << grabline::to_debug_text(f->pixel_format);
            EXPECT_FALSE(f->device_timestamp);
            EXPECT_GE(f->host_timestamp.to_unix_f64(), before.to_unix_f64());
            EXPECT_EQ(f->host_timestamp.utc_offset_seconds, before.utc_offset_seconds);
        }
        // Both frames were taken, so no capture buffer may still be held by the back-end. A buffer
        // kept per frame would eventually leave the camera with none to fill.
        EXPECT_EQ(sim_state().buffers_held, 0u);
        // The camera and then the module are released before the next round resets the simulator,
        // in the same order as in TearDown.
        camera_.reset();
        module_.reset();
    }
}

TEST_F(Capture, StartAndStop) {
    open_default();
    sim_fixture::LogRecorder rec("info");
    // Drops the calls made while opening, so the log checked below starts with the acquisition
    // itself.
    sim_dc1394_clear_call_log();
    ASSERT_TRUE(camera_->acquisition_start());
    EXPECT_EQ(calls_starting("dc1394_capture_setup"),
              std::vector<std::string>{"dc1394_capture_setup guid=1234 buffers=20 flags=4"});
    EXPECT_EQ(sim_state().transmission, 1);
    EXPECT_TRUE(rec.contains("grabline_dc1394", "      started capture (mode: DC1394_VIDEO_MODE_FORMAT7_0)"));
    ASSERT_TRUE(camera_->acquisition_stop());
    EXPECT_TRUE(rec.contains("grabline_dc1394", "      stopped capture"));
    EXPECT_EQ(sim_state().transmission, 0);
    EXPECT_EQ(sim_state().capture_running, 0);
    // Stopping also stopped the DMA capture, so a second start sets it up again.
    ASSERT_TRUE(camera_->acquisition_start());
    // No frame was taken during the first capture, so this is the first one counted and carries
    // number 0.
    push(1);
    auto f = camera_->next_frame(std::nullopt);
    ASSERT_TRUE(f) << f.error().to_text();
    EXPECT_EQ(f->frame_number, 0u);
}

TEST_F(Capture, FailedStartUndoesTheCaptureSetUp) {
    open_default();
    // The start sets up the capture before it switches transmission on, so failing the second step
    // leaves a finished first step to undo. The failure hits a single call, which is why the retry
    // further down succeeds.
    sim_dc1394_inject_failure("dc1394_video_set_transmission", 1, -1);
    auto r = camera_->acquisition_start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(),
              wrapped_call_failure("while calling ffi::dc1394_video_set_transmission()"));
    // If the capture stayed set up, the retry would be refused with DC1394_CAPTURE_IS_RUNNING, as
    // the second start below is.
    EXPECT_EQ(sim_state().capture_running, 0);
    // With a limit of 0, a camera wrongly believed to be acquiring would not leave the test
    // waiting for a frame that never comes.
    EXPECT_EQ(camera_->next_frame(0).error().to_text(), "acquisition not started");
    ASSERT_TRUE(camera_->acquisition_start());
    EXPECT_EQ(sim_state().capture_running, 1);

    // A second start while acquiring is refused and leaves the running capture alone.
    auto again = camera_->acquisition_start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_text(),
              wrapped_call_failure("while calling ffi::dc1394_capture_setup()", "DC1394_CAPTURE_IS_RUNNING"));
    EXPECT_EQ(sim_state().capture_running, 1);
    push(1);
    EXPECT_TRUE(camera_->next_frame(std::nullopt));
}

TEST_F(Capture, FramesBeforeStartAreRefusedWithoutCallingTheLibrary) {
    open_default();
    sim_dc1394_clear_call_log();
    auto f = camera_->next_frame(std::nullopt);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().to_debug_text(),
              "Error(Msg(\"acquisition not started\"), State { next_error: None, backtrace: None })");
    // Taking a stream succeeds even before acquisition. The refusal comes from its first poll, as
    // an error value and not as NotReady, which would leave the caller waiting for a wake.
    auto stream = camera_->frames();
    ASSERT_TRUE(stream);
    orvale::WakeSignal signal;
    auto p = (*stream)->poll(signal.waker());
    ASSERT_TRUE(std::holds_alternative<grabline::Error>(p));
    EXPECT_EQ(std::get<grabline::Error>(p).to_text(), "acquisition not started");
    // Covers everything since the log was cleared: the direct request, taking the stream and
    // polling it.
    EXPECT_TRUE(sim_fixture::call_log().empty());
}

TEST_F(Capture, NextFrameWithoutTimeOutWaitsForTheCamera) {
    open_default();
    ASSERT_TRUE(camera_->acquisition_start());
    std::vector<std::uint8_t> pushed;
    std::thread camera_side([&] {
        // The delay lets next_frame begin its wait before the frame exists, so the call has to
        // block and not merely pick up a queued frame.
        std::this_thread::sleep_for(30ms);
        pushed = push(42);
    });
    auto f = camera_->next_frame(std::nullopt);
    // Joined before any assertion, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the process.
    camera_side.join();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame_number, 0u);
    EXPECT_EQ(f->image_data[0], 42);
}

TEST_F(Capture, NextFrameTimeOut) {
    open_default();
    ASSERT_TRUE(camera_->acquisition_start());
    auto t0 = std::chrono::steady_clock::now();
    auto f = camera_->next_frame(5);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().is<grabline::Timeout>());
    // The limit is 5 ms and the check asks for 4, so a wait that ends slightly early through clock
    // rounding still passes.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4ms);
    push(1);
    auto g = camera_->next_frame(1000);
    ASSERT_TRUE(g);
    // The request that timed out used up no frame number, so the first frame delivered is still 0.
    EXPECT_EQ(g->frame_number, 0u);
}

TEST_F(Capture, UnsupportedCodingHandsTheBufferBackWithoutCounting) {
    auto cam = sim_fixture::camera(1);
    cam.color_coding = RGB8;
    // Appends RGB8 behind the codings the camera already lists and raises the count, so that its
    // current coding is also one it offers.
    cam.color_codings[cam.num_color_codings++] = RGB8;
    open(cam);
    ASSERT_TRUE(camera_->acquisition_start());
    push(1);
    auto f = camera_->next_frame(std::nullopt);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().to_text(), "unimplemented conversion for DC1394_COLOR_CODING_RGB8");
    // The conversion fails after the buffer was taken from the capture, so the error path has to
    // give it back as the successful path does.
    EXPECT_EQ(sim_state().buffers_held, 0u);
    ASSERT_TRUE(camera_->acquisition_stop());
    ASSERT_TRUE(camera_->set_pixel_format(PixelFormat::mono8()));
    ASSERT_TRUE(camera_->acquisition_start());
    push(2);
    auto g = camera_->next_frame(std::nullopt);
    ASSERT_TRUE(g) << g.error().to_text();
    // The first frame that could be converted is number 0, although another was taken from the
    // camera before it.
    EXPECT_EQ(g->frame_number, 0u);
}

TEST_F(Capture, RefusedEnqueueIsReportedByTheNextPoll) {
    ASSERT_NO_FATAL_FAILURE(start_default_stream());
    orvale::WakeSignal signal;
    push(1);
    push(2);
    // Set after both pushes and before the first poll, so it hits the return of the first frame's
    // buffer. That frame is still delivered, and the error is kept for the following poll: the
    // three polls give frame 0, the error, then frame 1.
    sim_dc1394_inject_failure("dc1394_capture_enqueue", 1, -1);
    auto first = stream_->poll(signal.waker());
    ASSERT_TRUE(std::holds_alternative<Frame>(first));
    EXPECT_EQ(std::get<Frame>(first).frame_number, 0u);
    auto second = stream_->poll(signal.waker());
    ASSERT_TRUE(std::holds_alternative<grabline::Error>(second));
    EXPECT_EQ(std::get<grabline::Error>(second).to_text(),
              wrapped_call_failure("while calling ffi::dc1394_capture_enqueue()"));
    // The stream goes on with the frame that was waiting.
    auto third = stream_->poll(signal.waker());
    ASSERT_TRUE(std::holds_alternative<Frame>(third));
    EXPECT_EQ(std::get<Frame>(third).frame_number, 1u);
    EXPECT_EQ(std::get<Frame>(third).image_data[0], 2);
}

TEST_F(Capture, LimitedStreams) {
    open_default();
    orvale::WakeSignal signal;
    // A limit of 0 ends at once, without touching the camera, even before acquisition.
    sim_dc1394_clear_call_log();
    auto none = camera_->frames_limited(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::holds_alternative<grabline::StreamEnd>((*none)->poll(signal.waker())));
    EXPECT_TRUE(sim_fixture::call_log().empty());

    ASSERT_TRUE(camera_->acquisition_start());
    // Five frames are shared by two streams: the limited one takes 0, the other takes 1, and the
    // limited one goes on with 2 and 3. Its limit of 3 counts only the frames it delivered itself,
    // not the one taken by the other stream.
    for (std::uint8_t i = 0; i < 5; ++i) push(i);
    auto three = camera_->frames_limited(3);
    auto other = camera_->frames();
    ASSERT_TRUE(three);
    ASSERT_TRUE(other);
    std::vector<std::uint64_t> numbers;
    for (int i = 0; i < 3; ++i) {
        auto p = (*three)->poll(signal.waker());
        ASSERT_TRUE(std::holds_alternative<Frame>(p));
        numbers.push_back(std::get<Frame>(p).frame_number);
        if (i == 0) {
            // Streams of one camera share its frame counter.
            auto q = (*other)->poll(signal.waker());
            ASSERT_TRUE(std::holds_alternative<Frame>(q));
            numbers.push_back(std::get<Frame>(q).frame_number);
        }
    }
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    // The limit ends the stream although a frame is waiting. That poll must not take it, so one of
    // the five buffers stays filled.
    EXPECT_TRUE(std::holds_alternative<grabline::StreamEnd>((*three)->poll(signal.waker())));
    EXPECT_EQ(sim_state().buffers_filled, 1u);
}

// Polls `stream` from an event-loop task until `count` frames came, the way the application
// does; `on_first_not_ready` runs when the first poll finds nothing. Gives up after 5 s.
std::vector<std::uint64_t> collect_frames(grabline::FrameStream& stream, std::size_t count,
                                          const std::function<void()>& on_first_not_ready) {
    // The loop runs on the calling thread, so the task and the callback can use the caller's
    // locals without a lock.
    orvale::asio::io_context io;
    std::vector<std::uint64_t> numbers;
    orvale::asio::co_spawn(
        io,
        [&]() -> orvale::asio::awaitable<void> {
            orvale::WakeSignal signal;
            bool first = true;
            while (numbers.size() < count) {
                // The poll comes before the wait because it hands over the waker that ends the
                // wait. After each wake the loop polls again, so a wake that brings no frame costs
                // only another round.
                auto p = stream.poll(signal.waker());
                if (std::holds_alternative<grabline::NotReady>(p)) {
                    // The exchange clears the flag as it reads it, so the callback runs at most
                    // once even if later polls find nothing either.
                    if (std::exchange(first, false)) on_first_not_ready();
                    co_await signal.wait();
                } else if (auto* f = std::get_if<Frame>(&p)) {
                    numbers.push_back(f->frame_number);
                } else {
                    ADD_FAILURE() << std::get<grabline::Error>(p).to_text();
                    co_return;
                }
            }
        },
        orvale::asio::detached);
    // Returns as soon as the task ends. After 5 s without enough frames the caller gets a shorter
    // list, so its comparison fails and the test does not hang.
    io.run_for(5s);
    return numbers;
}

TEST_F(Capture, NotReadyPollIsWokenByTheDescriptorWaiter) {
    ASSERT_NO_FATAL_FAILURE(start_default_stream());
    std::thread camera_side;
    // The camera delivers only after the first poll found nothing.
    auto numbers = collect_frames(*stream_, 3, [&] {
        camera_side = std::thread([&] {
            for (std::uint8_t i = 0; i < 3; ++i) {
                std::this_thread::sleep_for(10ms);
                push(i);
            }
        });
    });
    // Joining needs a thread that was started. The callback has done so, because nothing was
    // pushed before the first poll.
    camera_side.join();
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 1, 2}));
}

// A stream taken on a thread of its own waits on the capture itself (no descriptor-waiter
// thread), while the camera object is used on another thread; a stop there ends its wait with
// the stream's error instead of leaving it asleep.
TEST_F(Capture, BlockingStreamOnItsOwnThread) {
    ASSERT_NO_FATAL_FAILURE(start_default_stream());
    std::vector<std::uint64_t> numbers;
    std::optional<grabline::Error> error;
    std::thread taker([&] {
        for (;;) {
            grabline::Poll p = stream_->next_blocking();
            if (auto* f = std::get_if<grabline::Frame>(&p)) {
                numbers.push_back(f->frame_number);
                continue;
            }
            // An error is kept for the checks after the join. Any result other than a frame ends
            // the thread.
            if (auto* e = std::get_if<grabline::Error>(&p)) error = std::move(*e);
            return;
        }
    });
    for (std::uint8_t i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(10ms);
        push(i);
        // Reads a setting from this thread while the other one is taking frames, so the blocking
        // wait must not lock the camera out of use.
        ASSERT_TRUE(camera_->gain());
    }
    // Every frame taken before the stop.
    for (int i = 0; i < 500 && sim_state().buffers_filled > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(camera_->acquisition_stop());
    // After the join, the frame numbers and the error written by the other thread can be read
    // without a lock.
    taker.join();
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 1, 2}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_text(), "acquisition not started");
    EXPECT_TRUE(waiter_thread_ids().empty());
}

TEST_F(Capture, WaiterFollowsTheNewCaptureAfterStopAndStart) {
    ASSERT_NO_FATAL_FAILURE(start_default_stream());
    orvale::WakeSignal signal;
    // This poll finds nothing and so has the waiter watch the descriptor of the first capture, the
    // one that becomes stale with the stop.
    ASSERT_TRUE(std::holds_alternative<grabline::NotReady>(stream_->poll(signal.waker())));
    ASSERT_TRUE(camera_->acquisition_stop());
    // Hold the old descriptor numbers so that the new capture gets other ones.
    int held_fds[2] = {-1, -1};
    // A new pipe takes the lowest free descriptor numbers, including those the stopped capture
    // gave up. Without it the new capture could get the same number, and a waiter still watching
    // the old one would pass by chance.
    ASSERT_EQ(::pipe(held_fds), 0);
    const orvale::UniqueFd held_read(held_fds[0]), held_write(held_fds[1]);
    ASSERT_TRUE(camera_->acquisition_start());
    std::thread camera_side;
    auto numbers = collect_frames(*stream_, 1, [&] {
        camera_side = std::thread([&] {
            std::this_thread::sleep_for(10ms);
            push(5);
        });
    });
    camera_side.join();
    EXPECT_EQ(numbers, std::vector<std::uint64_t>{0});
}

TEST_F(Capture, ReleaseWhileAcquiringStopsAndTheWaiterOutlivesNothing) {
    ASSERT_NO_FATAL_FAILURE(start_default_stream());
    orvale::WakeSignal signal;
    // Taken before the poll, so that waiter threads still ending from earlier tests in this
    // process are not mistaken for the one started here.
    auto before = waiter_thread_ids();
    ASSERT_TRUE(std::holds_alternative<grabline::NotReady>(stream_->poll(signal.waker())));
    std::set<int> started;
    for (int id : waiter_thread_ids())
        if (!before.contains(id)) started.insert(id);
    ASSERT_EQ(started.size(), 1u);
    int waiter = *started.begin();

    sim_fixture::LogRecorder rec("info");
    // The camera and the module go first to show that the stream alone keeps the capture running.
    // Only its release below stops transmission and closes the handle.
    camera_.reset();
    module_.reset();
    EXPECT_EQ(sim_state().capture_running, 1);  // the stream still holds the camera
    stream_.reset();
    EXPECT_TRUE(rec.contains("grabline_dc1394", "      stopped capture"));
    EXPECT_EQ(sim_state().capture_running, 0);
    EXPECT_EQ(sim_state().transmission, 0);
    EXPECT_EQ(sim_dc1394_open_handles(), 0);
    // The waiter holds only the waker; waking a task that no longer polls is harmless.
    signal.waker().wake();
    // The thread ends on its own some time after the stream is gone, so its id is looked up every
    // 5 ms for up to 2 s.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (waiter_thread_ids().contains(waiter) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(waiter_thread_ids().contains(waiter));
    // A release is no failure of the waiter's wait.
    for (auto& m : rec.messages("grabline_dc1394"))
        EXPECT_EQ(m.find("waiting on capture descriptor"), std::string::npos);
}

TEST_F(Capture, FailedStopOnReleaseIsLogged) {
    open_default();
    ASSERT_TRUE(camera_->acquisition_start());
    sim_fixture::LogRecorder rec("info");
    // Set once acquisition is running, so it hits the call that switches transmission off during
    // release. A destructor has no result to return, which leaves the log as the place for this
    // error.
    sim_dc1394_inject_failure("dc1394_video_set_transmission", 1, -1);
    camera_.reset();
    EXPECT_TRUE(rec.contains("grabline_dc1394",
                             "Error while stopping camera in drop(): " +
                                 wrapped_call_failure("while calling ffi::dc1394_video_set_transmission()")));
}

// FORCE_RAW8 is read once per process, so each value runs in a freshly started child (the
// thread-safe death-test style re-executes the test program); its exit status tells what it saw.
[[noreturn]] void capture_and_exit(std::uint32_t coding) {
    // Exit status 0 means a MONO8 frame, 1 a GRBG one and 3 a value that could not be parsed.
    // Statuses from 20 up each mark a step that went wrong, so the parent's message shows where.
    // _exit is used throughout, so no destructors or exit handlers run in the child.
    sim_dc1394_reset();
    auto cam = sim_fixture::camera(1);
    cam.color_coding = coding;
    cam.color_filter = 514;  // GRBG
    if (sim_dc1394_add_camera(&cam) != 0) _exit(20);
    auto m = create_module();
    if (!m) _exit(21);
    // The id is the vendor and the guid joined by a dash, the same form the fixture builds.
    auto c = (*m)->open_camera("Orvale-1");
    if (!c || !(*c)->acquisition_start()) _exit(22);
    std::vector<std::uint8_t> bytes(sim_dc1394_frame_bytes(0), 1);
    sim_dc1394_push_frame(0, bytes.data(), bytes.size());
    // A second frame is queued because the failure path asks for another one without a time limit
    // and would otherwise wait forever.
    sim_dc1394_push_frame(0, bytes.data(), bytes.size());
    auto f = (*c)->next_frame(std::nullopt);
    sim_dc1394_camera_state s{};
    sim_dc1394_get_state(0, &s);
    // Checked while the result is still alive, so neither a delivered frame nor a failed
    // conversion may keep a capture buffer.
    if (s.buffers_held != 0) _exit(23);
    if (!f) {
        bool parse_error = f.error().to_text().find("ParseIntError") != std::string::npos;
        // The next frame fails the same way.
        auto g = (*c)->next_frame(std::nullopt);
        _exit(parse_error && !g && g.error().to_text() == f.error().to_text() ? 3 : 24);
    }
    if (f->pixel_format == PixelFormat(PixelFormatKind::BayerGRBG8)) _exit(1);
    if (f->pixel_format == PixelFormat::mono8()) _exit(0);
    _exit(25);
}

TEST(ForceRaw8, DecidesTheFormatOfEveryFrame) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        std::uint32_t coding;
        int exit_code;
    };
    // Both "1" and "+01" parse to 1 and force the camera's GRBG layout even on mono codings, while
    // "0" and "2" leave the coding as it is. "yes" and "256" do not parse, the latter being too
    // large for eight bits, and that fails even a RAW8 frame.
    const Case cases[] = {
        {"1", MONO8, 1}, {"+01", MONO8, 1}, {"1", MONO16, 1}, {"0", MONO8, 0},
        {"2", MONO8, 0}, {"yes", MONO8, 3}, {"256", RAW8, 3},
    };
    for (const auto& c : cases) {
        // The child inherits the environment, so the value has to be set before the child starts.
        setenv("FORCE_RAW8", c.value, 1);
        EXPECT_EXIT(capture_and_exit(c.coding), ::testing::ExitedWithCode(c.exit_code), "") << c.value;
    }
    // Removed so that tests running later in this process do not inherit the last value, which
    // makes every frame fail.
    unsetenv("FORCE_RAW8");
}

}  // namespace
}  // namespace grabline_dc1394::testing
