/*
 * Drives a simulated camera bus through the libdc1394 API and checks the results through the
 * simulation's own control calls. The bus, the call log and the injected failures belong to the
 * process, so tests and fixtures reset or reconfigure them before use. A typical test adds a
 * camera, opens it in a context, sets up capture, turns transmission on, pushes frames and takes
 * them back with dequeue and enqueue. Later fixtures do the same with the state file switched on,
 * or let environment variables build the bus and a producer make the frames. Handles are normally
 * released camera first and context second, because the log marks the other order as misuse.
 */
#include <dc1394/dc1394.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "sim_dc1394/control.h"
#include "temp_dir/temp_dir.h"

using ::testing::HasSubstr;

namespace {

// Asks for the length with an empty buffer first, then fetches the text. The second call passes
// size() + 1 because the log is written with a closing NUL, which lands on the string's own
// terminator. The log must not grow between the two calls, or the copy is cut short.
std::string call_log() {
    std::string text(sim_dc1394_call_log(nullptr, 0), '\0');
    sim_dc1394_call_log(text.data(), text.size() + 1);
    return text;
}

// Polls one descriptor. The default timeout of 0 answers at once, which suits checks of the
// present state, while a positive one waits up to that many milliseconds. A timeout, an error or
// an event without POLLIN all count as not readable.
bool readable(int fd, int timeout_ms = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

// Starts from the simulation's defaults so that tests set just the fields they care about. The
// description holds the name pointers as given, so the strings must outlive it; the tests pass
// literals, or nullptr for a camera that reports no name.
sim_dc1394_camera camera_with(uint64_t guid, const char* vendor, const char* model) {
    sim_dc1394_camera camera;
    sim_dc1394_camera_init(&camera);
    camera.guid = guid;
    camera.vendor = vendor;
    camera.model = model;
    return camera;
}

// One context and one opened camera of the given description.
class SimCamera : public ::testing::Test {
protected:
    // Resets before adding, so the camera sits at bus index 0, the index that push() and
    // camera_state() use. A failed assertion returns from this function alone and leaves the later
    // handles null, which TearDown allows for.
    void open(const sim_dc1394_camera& description) {
        sim_dc1394_reset();
        ASSERT_EQ(sim_dc1394_add_camera(&description), 0);
        context_ = dc1394_new();
        ASSERT_NE(context_, nullptr);
        camera_ = dc1394_camera_new(context_, description.guid);
        ASSERT_NE(camera_, nullptr);
    }
    void SetUp() override { open(camera_with(1234, "AVT", "Guppy")); }
    // Checks both handles because open() may have stopped half way and a test may have freed the
    // camera itself. The camera goes before its context, since the reverse order is logged as
    // misuse, and the reset comes last so that the handles are still live when they are freed.
    void TearDown() override {
        if (camera_) dc1394_camera_free(camera_);
        if (context_) dc1394_free(context_);
        sim_dc1394_reset();
    }
    // Both steps are needed before push() can queue anything: without a capture a push is refused
    // with SIM_DC1394_CAPTURE_NOT_SET, and with a capture but no transmission with
    // SIM_DC1394_TRANSMISSION_OFF.
    void start(uint32_t buffers) {
        ASSERT_EQ(dc1394_capture_setup(camera_, buffers, DC1394_CAPTURE_FLAGS_DEFAULT), DC1394_SUCCESS);
        ASSERT_EQ(dc1394_video_set_transmission(camera_, DC1394_ON), DC1394_SUCCESS);
    }
    // Pushes a frame whose bytes all equal `value`.
    int push(unsigned char value) {
        // Takes the size from the simulation instead of a constant, because it follows the current
        // video mode and region, and a push of any other size is refused. The status is returned
        // unchecked so that tests can also expect drops and refusals.
        std::vector<unsigned char> image(sim_dc1394_frame_bytes(0), value);
        return sim_dc1394_push_frame(0, image.data(), image.size());
    }
    // Uses EXPECT because gtest's fatal ASSERT macros work only in functions returning void. If
    // the query fails, the test is marked failed and the caller gets the zeroed state.
    sim_dc1394_camera_state camera_state() {
        sim_dc1394_camera_state s{};
        EXPECT_EQ(sim_dc1394_get_state(0, &s), 0);
        return s;
    }

    dc1394_t* context_ = nullptr;
    // Owned by the fixture. A test that frees it must set it back to null, or TearDown would free
    // it a second time.
    dc1394camera_t* camera_ = nullptr;
};

TEST(SimBus, EnumeratesCamerasInOrderAndOpensThemByGuid) {
    sim_dc1394_reset();
    auto first = camera_with(10, "AVT", "Guppy");
    first.unit = 2;
    auto second = camera_with(20, nullptr, nullptr);
    ASSERT_EQ(sim_dc1394_add_camera(&first), 0);
    ASSERT_EQ(sim_dc1394_add_camera(&second), 1);
    // The same description again repeats both guid and unit, so it is refused with -1 instead of
    // getting index 2. A repeated guid with another unit is accepted, as
    // UnitsSharingAGuidAreOpenedInEnumerationOrder shows.
    EXPECT_EQ(sim_dc1394_add_camera(&second), -1) << "guid and unit are unique on the bus";

    dc1394_t* context = dc1394_new();
    dc1394camera_list_t* list = nullptr;
    ASSERT_EQ(dc1394_camera_enumerate(context, &list), DC1394_SUCCESS);
    ASSERT_EQ(list->num, 2u);
    EXPECT_EQ(list->ids[0].guid, 10u);
    EXPECT_EQ(list->ids[0].unit, 2);
    EXPECT_EQ(list->ids[1].guid, 20u);

    dc1394camera_t* avt = dc1394_camera_new(context, 10);
    dc1394camera_t* anonymous = dc1394_camera_new(context, 20);
    ASSERT_NE(avt, nullptr);
    ASSERT_NE(anonymous, nullptr);
    EXPECT_STREQ(avt->vendor, "AVT");
    EXPECT_STREQ(avt->model, "Guppy");
    EXPECT_EQ(avt->guid, 10u);
    EXPECT_EQ(anonymous->vendor, nullptr);
    EXPECT_EQ(anonymous->model, nullptr);
    EXPECT_EQ(dc1394_camera_new(context, 99), nullptr);
    // Four handles are the context, the list and the two cameras. The failed open of guid 99 adds
    // none.
    EXPECT_EQ(sim_dc1394_open_handles(), 4);

    dc1394_camera_free(anonymous);
    dc1394_camera_free(avt);
    dc1394_camera_free_list(list);
    dc1394_free(context);
    EXPECT_EQ(sim_dc1394_open_handles(), 0);
    // The log records the attempt and not its outcome: guid=99 has a line although that open
    // returned null. The frees appear in the order they were made, camera 20 before camera 10.
    EXPECT_EQ(call_log(),
              "dc1394_new\n"
              "dc1394_camera_enumerate\n"
              "dc1394_camera_new guid=10\n"
              "dc1394_camera_new guid=20\n"
              "dc1394_camera_new guid=99\n"
              "dc1394_camera_free guid=20\n"
              "dc1394_camera_free guid=10\n"
              "dc1394_camera_free_list\n"
              "dc1394_free\n");
}

TEST(SimBus, UnitsSharingAGuidAreOpenedInEnumerationOrder) {
    sim_dc1394_reset();
    auto unit0 = camera_with(7, "AVT", "first");
    auto unit1 = camera_with(7, "AVT", "second");
    unit1.unit = 1;
    ASSERT_EQ(sim_dc1394_add_camera(&unit0), 0);
    ASSERT_EQ(sim_dc1394_add_camera(&unit1), 1);

    dc1394_t* context = dc1394_new();
    // The guid alone does not tell the units apart, so each open takes the next unit that is not
    // open yet: unit 0, then unit 1. With both taken, the third open falls back to the first unit
    // instead of failing.
    dc1394camera_t* a = dc1394_camera_new(context, 7);
    dc1394camera_t* b = dc1394_camera_new(context, 7);
    dc1394camera_t* c = dc1394_camera_new(context, 7);
    EXPECT_STREQ(a->model, "first");
    EXPECT_STREQ(b->model, "second");
    EXPECT_EQ(b->unit, 1);
    EXPECT_STREQ(c->model, "first") << "all units open: the first again";
    dc1394_camera_free(a);
    dc1394_camera_free(b);
    dc1394_camera_free(c);
    dc1394_free(context);
}

TEST(SimBus, LogsFreeingOutOfOrderAndUnknownHandles) {
    sim_dc1394_reset();
    auto description = camera_with(5, "V", "M");
    sim_dc1394_add_camera(&description);
    dc1394_t* context = dc1394_new();
    dc1394camera_t* camera = dc1394_camera_new(context, 5);
    // Frees the context while its camera is open, then the camera twice. Misuse is recorded on a
    // line starting with an exclamation mark, after the line of the call itself. The second free
    // has no such call line, as its handle is no longer known and no guid can be named.
    dc1394_free(context);
    dc1394_camera_free(camera);
    dc1394_camera_free(camera);
    EXPECT_EQ(call_log(),
              "dc1394_new\n"
              "dc1394_camera_new guid=5\n"
              "dc1394_free\n"
              "! dc1394_free with 1 camera(s) open\n"
              "dc1394_camera_free guid=5\n"
              "! dc1394_camera_free after its context was freed\n"
              "! dc1394_camera_free on an unknown handle\n");
}

TEST(SimBus, ResetLeavesOpenHandlesFreeableButDead) {
    sim_dc1394_reset();
    auto description = camera_with(5, "V", "M");
    sim_dc1394_add_camera(&description);
    dc1394_t* context = dc1394_new();
    dc1394camera_t* camera = dc1394_camera_new(context, 5);
    // The reset takes the bus away under two open handles. Calls that need the camera then answer
    // DC1394_CAMERA_NOT_INITIALIZED, but both handles must still be freed, and doing so brings the
    // count of open handles back to 0.
    sim_dc1394_reset();
    dc1394video_mode_t mode;
    EXPECT_EQ(dc1394_video_get_mode(camera, &mode), DC1394_CAMERA_NOT_INITIALIZED);
    dc1394_camera_free(camera);
    dc1394_free(context);
    EXPECT_EQ(sim_dc1394_open_handles(), 0);
}

TEST_F(SimCamera, CaptureDescriptorIsReadableExactlyWhileAFilledBufferWaits) {
    start(4);
    const int fd = dc1394_capture_get_fileno(camera_);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));

    // Two frames are queued before the first dequeue so that the descriptor can be checked with
    // one frame still behind. A signal cleared by the first dequeue would fail the check after it.
    ASSERT_EQ(push(1), SIM_DC1394_FRAME_QUEUED);
    ASSERT_EQ(push(2), SIM_DC1394_FRAME_QUEUED);
    EXPECT_TRUE(readable(fd));

    dc1394video_frame_t* frame = nullptr;
    ASSERT_EQ(dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_POLL, &frame), DC1394_SUCCESS);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->image[0], 1);
    // Counts the filled buffers still waiting after this one was taken: two pushed and one
    // dequeued leaves 1, and the next dequeue leaves 0.
    EXPECT_EQ(frame->frames_behind, 1u);
    EXPECT_TRUE(readable(fd)) << "the second frame still waits";
    ASSERT_EQ(dc1394_capture_enqueue(camera_, frame), DC1394_SUCCESS);

    ASSERT_EQ(dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_POLL, &frame), DC1394_SUCCESS);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->image[0], 2);
    EXPECT_EQ(frame->frames_behind, 0u);
    // The second frame is still held here and not yet enqueued, so readability depends on filled
    // buffers that wait and not on buffers in the caller's hands.
    EXPECT_FALSE(readable(fd));
    ASSERT_EQ(dc1394_capture_enqueue(camera_, frame), DC1394_SUCCESS);
}

TEST_F(SimCamera, FullRingDropsNewFramesAndNeverReusesHeldBuffers) {
    start(3);
    // Fills all three buffers with values 1 to 3, so that the first byte of a dequeued image tells
    // which push it came from. The fourth push finds no free buffer and is dropped, and none of
    // the queued frames is overwritten.
    for (unsigned char v = 1; v <= 3; ++v) ASSERT_EQ(push(v), SIM_DC1394_FRAME_QUEUED);
    EXPECT_EQ(push(4), SIM_DC1394_FRAME_DROPPED);

    dc1394video_frame_t* held = nullptr;
    ASSERT_EQ(dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_WAIT, &held), DC1394_SUCCESS);
    EXPECT_EQ(held->image[0], 1);
    // The buffer now in the caller's hands is not free: the ring is still full.
    EXPECT_EQ(push(5), SIM_DC1394_FRAME_DROPPED);
    auto s = camera_state();
    // Two filled and one held make up the ring of three. Delivered counts frames that entered the
    // ring, so it is 3 although one was dequeued; the two drops are the pushes of 4 and 5.
    EXPECT_EQ(s.buffers_filled, 2u);
    EXPECT_EQ(s.buffers_held, 1u);
    EXPECT_EQ(s.frames_delivered, 3u);
    EXPECT_EQ(s.frames_dropped, 2u);

    ASSERT_EQ(dc1394_capture_enqueue(camera_, held), DC1394_SUCCESS);
    EXPECT_EQ(push(6), SIM_DC1394_FRAME_QUEUED);
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        dc1394video_frame_t* frame = nullptr;
        ASSERT_EQ(dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_POLL, &frame), DC1394_SUCCESS);
        ASSERT_NE(frame, nullptr);
        order.push_back(frame->image[0]);
        ASSERT_EQ(dc1394_capture_enqueue(camera_, frame), DC1394_SUCCESS);
    }
    // Frame 1 went back through the enqueue above, which freed the buffer for 6. Frames 4 and 5
    // are gone for good, and the rest come out in the order they were pushed.
    EXPECT_EQ(order, (std::vector<int>{2, 3, 6}));
}

TEST_F(SimCamera, PollWithoutFrameSucceedsWithNullAndWaitBlocksUntilAPush) {
    start(2);
    // A non-null start value, so that the null expected below must have been written by the
    // dequeue and cannot be left over from the initialisation.
    dc1394video_frame_t* frame = reinterpret_cast<dc1394video_frame_t*>(0x1);
    ASSERT_EQ(dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_POLL, &frame), DC1394_SUCCESS);
    EXPECT_EQ(frame, nullptr);

    // Another thread waits on the descriptor the way a descriptor waiter does
    // and is woken by a frame pushed from a third one.
    const int fd = dc1394_capture_get_fileno(camera_);
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = readable(fd, 5000); });
    // Gives the waiter time to enter poll, so that the push has a sleeping thread to wake. The
    // result does not depend on it: if the push came first, the descriptor would already be
    // readable and poll would return at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread camera_side([&] { push(6); });
    waiter.join();
    camera_side.join();
    EXPECT_TRUE(woke.load());
    ASSERT_EQ(dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_WAIT, &frame), DC1394_SUCCESS);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->image[0], 6);
    ASSERT_EQ(dc1394_capture_enqueue(camera_, frame), DC1394_SUCCESS);

    std::atomic<bool> pushed{false};
    // Sets the flag before pushing, so a dequeue that returns with this frame must find it true. A
    // WAIT that returned early without blocking would most likely see it still false, because the
    // push comes 50 ms later.
    std::thread late_camera([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pushed = true;
        push(7);
    });
    ASSERT_EQ(dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_WAIT, &frame), DC1394_SUCCESS);
    EXPECT_TRUE(pushed.load());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->image[0], 7);
    // The thread refers to locals of this test, so it has to be joined before they go out of
    // scope.
    late_camera.join();
    EXPECT_EQ(dc1394_capture_enqueue(camera_, frame), DC1394_SUCCESS);
}

TEST_F(SimCamera, WaitingDequeueFailsWhenTheCaptureIsStopped) {
    start(2);
    // The delay lets the main thread block in the dequeue before the capture ends. Were the stop
    // to come first, the dequeue would meet a camera without a capture, a case that
    // CaptureLifecycleAndPushRefusals shows to have a status of its own.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dc1394_capture_stop(camera_);
    });
    dc1394video_frame_t* frame = nullptr;
    EXPECT_EQ(dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_WAIT, &frame), DC1394_FAILURE);
    EXPECT_EQ(frame, nullptr);
    stopper.join();
}

TEST_F(SimCamera, CaptureLifecycleAndPushRefusals) {
    dc1394video_frame_t* frame = nullptr;
    EXPECT_EQ(dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_POLL, &frame), DC1394_CAPTURE_IS_NOT_SET);
    EXPECT_EQ(dc1394_capture_stop(camera_), DC1394_CAPTURE_IS_NOT_SET);
    EXPECT_EQ(dc1394_capture_get_fileno(camera_), -1);
    unsigned char byte = 0;
    // A single byte would be the wrong size as well, yet the answer is about the missing capture:
    // that check comes before the one on the size. The next line uses index 3 on a bus with one
    // camera.
    EXPECT_EQ(sim_dc1394_push_frame(0, &byte, 1), SIM_DC1394_CAPTURE_NOT_SET);
    EXPECT_EQ(sim_dc1394_push_frame(3, &byte, 1), SIM_DC1394_NO_SUCH_CAMERA);

    ASSERT_EQ(dc1394_capture_setup(camera_, 20, DC1394_CAPTURE_FLAGS_DEFAULT), DC1394_SUCCESS);
    EXPECT_EQ(dc1394_capture_setup(camera_, 20, DC1394_CAPTURE_FLAGS_DEFAULT), DC1394_CAPTURE_IS_RUNNING);
    // The image has the right size here, so the transmission switch is the one thing left to
    // refuse it. Once that is on, the single byte below reaches the size check.
    EXPECT_EQ(push(1), SIM_DC1394_TRANSMISSION_OFF);
    ASSERT_EQ(dc1394_video_set_transmission(camera_, DC1394_ON), DC1394_SUCCESS);
    EXPECT_EQ(sim_dc1394_push_frame(0, &byte, 1), SIM_DC1394_WRONG_FRAME_SIZE);
    // The number 1 is neither of the two policies, WAIT and POLL, so the call is refused before it
    // looks for a frame.
    EXPECT_EQ(dc1394_capture_dequeue(camera_, static_cast<dc1394capture_policy_t>(1), &frame),
              DC1394_INVALID_CAPTURE_POLICY);
    auto s = camera_state();
    EXPECT_EQ(s.capture_running, 1);
    EXPECT_EQ(s.num_buffers, 20u);
    EXPECT_EQ(s.transmission, 1);

    ASSERT_EQ(dc1394_capture_stop(camera_), DC1394_SUCCESS);
    EXPECT_EQ(camera_state().capture_running, 0);
    // Transmission is not switched on again, and the push below is still queued: stopping a
    // capture leaves the transmission setting as it was.
    ASSERT_EQ(dc1394_capture_setup(camera_, 2, DC1394_CAPTURE_FLAGS_DEFAULT), DC1394_SUCCESS);
    EXPECT_EQ(push(1), SIM_DC1394_FRAME_QUEUED);

    // Freeing the camera ends its capture, as libdc1394 does.
    dc1394_camera_free(camera_);
    // Keeps TearDown from freeing the handle again. camera_state() still works without it, because
    // it asks by bus index and not by handle.
    camera_ = nullptr;
    EXPECT_EQ(camera_state().capture_running, 0);
}

TEST_F(SimCamera, EnqueueRefusesFramesThatWereNotDequeued) {
    start(2);
    ASSERT_EQ(push(1), SIM_DC1394_FRAME_QUEUED);
    dc1394video_frame_t* frame = nullptr;
    ASSERT_EQ(dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_POLL, &frame), DC1394_SUCCESS);
    ASSERT_EQ(dc1394_capture_enqueue(camera_, frame), DC1394_SUCCESS);
    // After the first enqueue the buffer belongs to the ring again, so giving the same frame back
    // is refused. The log can still name it by its buffer id 0, whereas the zeroed frame below
    // matches no buffer and is logged with id=?.
    EXPECT_EQ(dc1394_capture_enqueue(camera_, frame), DC1394_INVALID_ARGUMENT_VALUE);
    dc1394video_frame_t stranger{};
    EXPECT_EQ(dc1394_capture_enqueue(camera_, &stranger), DC1394_INVALID_ARGUMENT_VALUE);
    const auto log = call_log();
    EXPECT_THAT(log,
                HasSubstr("dc1394_capture_enqueue guid=1234 id=0\n! dc1394_capture_enqueue of a buffer that "
                          "was not dequeued\n"));
    EXPECT_THAT(
        log, HasSubstr("dc1394_capture_enqueue guid=1234 id=?\n! dc1394_capture_enqueue of a frame from no "
                       "buffer of this capture\n"));
}

// One row of the frame record test: what the camera is told to be, and the pixel size and depth
// its frames must then report. The name becomes part of the test's name, so gtest needs it to be
// unique and made of letters, digits and underscores.
struct FrameCase {
    const char* name;
    uint32_t coding;
    uint32_t filter;
    int little_endian;
    uint32_t bytes_per_pixel;
    uint32_t depth;
};

class SimFrameFields : public SimCamera, public ::testing::WithParamInterface<FrameCase> {
protected:
    // Replaces the base SetUp instead of calling it, so the bus holds this camera alone. The 64x48
    // sensor is larger than the region the test sets: left 8 plus width 32 is 40, and top 4 plus
    // height 16 is 20, so the region fits with a non-zero position.
    void SetUp() override {
        auto description = camera_with(77, "AVT", "Guppy");
        description.max_width = 64;
        description.max_height = 48;
        description.color_coding = GetParam().coding;
        description.color_filter = GetParam().filter;
        description.little_endian = GetParam().little_endian;
        open(description);
    }
};

TEST_P(SimFrameFields, FrameRecordDescribesTheCaptureAndItsBuffer) {
    const auto& c = GetParam();
    // The query value for the coding keeps the one from the case's description. A packet size of
    // 1000 is chosen so that it does not divide the image size, which makes the padding fields
    // non-zero.
    ASSERT_EQ(dc1394_format7_set_roi(camera_, DC1394_VIDEO_MODE_FORMAT7_0,
                                     static_cast<dc1394color_coding_t>(DC1394_QUERY_FROM_CAMERA), 1000, 8, 4,
                                     32, 16),
              DC1394_SUCCESS);
    start(2);
    const size_t bytes = 32u * 16u * c.bytes_per_pixel;
    ASSERT_EQ(sim_dc1394_frame_bytes(0), bytes);
    std::vector<unsigned char> image(bytes);
    // Counts 0 to 255 and wraps round, so neighbouring bytes differ and an image copied with a
    // shift or a gap would not compare equal.
    std::iota(image.begin(), image.end(), static_cast<unsigned char>(0));
    ASSERT_EQ(sim_dc1394_push_frame(0, image.data(), image.size()), SIM_DC1394_FRAME_QUEUED);

    dc1394video_frame_t* frame = nullptr;
    ASSERT_EQ(dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_WAIT, &frame), DC1394_SUCCESS);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(frame->image, frame->image + frame->image_bytes), image);
    // The buffer holds whole packets of 1000 bytes; the rest is padding.
    const uint64_t packets = (bytes + 999) / 1000;
    // With one byte per pixel the image has 512 bytes: (512 + 999) / 1000 gives 1 packet, 1000
    // bytes in total and 488 of padding. With two bytes it has 1024: 2 packets, 2000 bytes and 976
    // of padding.
    EXPECT_EQ(frame->packet_size, 1000u);
    EXPECT_EQ(frame->packets_per_frame, packets);
    EXPECT_EQ(frame->total_bytes, packets * 1000);
    EXPECT_EQ(frame->padding_bytes, packets * 1000 - bytes);
    EXPECT_EQ(frame->allocated_image_bytes, frame->total_bytes);
    EXPECT_EQ(frame->size[0], 32u);
    EXPECT_EQ(frame->size[1], 16u);
    EXPECT_EQ(frame->position[0], 8u);
    EXPECT_EQ(frame->position[1], 4u);
    EXPECT_EQ(frame->color_coding, static_cast<dc1394color_coding_t>(c.coding));
    EXPECT_EQ(frame->color_filter, static_cast<dc1394color_filter_t>(c.filter));
    EXPECT_EQ(frame->little_endian, c.little_endian ? DC1394_TRUE : DC1394_FALSE);
    EXPECT_EQ(frame->data_depth, c.depth);
    EXPECT_EQ(frame->stride, 32u * c.bytes_per_pixel);
    EXPECT_EQ(frame->image_bytes, bytes);
    EXPECT_EQ(frame->video_mode, DC1394_VIDEO_MODE_FORMAT7_0);
    EXPECT_EQ(frame->camera, camera_);
    // The id is the index of the ring buffer, and the first frame of a new capture goes into
    // buffer 0.
    EXPECT_EQ(frame->id, 0u);
    // The bound is 1600000000 seconds in microseconds. A time in seconds or milliseconds, or one
    // counted from the start of the machine, would fall far below it.
    EXPECT_GT(frame->timestamp, 1600000000000000u) << "microseconds of the Unix time";
    EXPECT_EQ(dc1394_capture_enqueue(camera_, frame), DC1394_SUCCESS);
}

// The RAW8 rows differ in the filter alone, so they show that it is passed through to the frame.
// The two MONO16 rows differ in nothing but the byte order flag, and MONO8 covers a coding that
// has no mosaic.
INSTANTIATE_TEST_SUITE_P(
    Codings, SimFrameFields,
    ::testing::Values(FrameCase{"MONO8", DC1394_COLOR_CODING_MONO8, DC1394_COLOR_FILTER_RGGB, 0, 1, 8},
                      FrameCase{"RAW8_RGGB", DC1394_COLOR_CODING_RAW8, DC1394_COLOR_FILTER_RGGB, 0, 1, 8},
                      FrameCase{"RAW8_GBRG", DC1394_COLOR_CODING_RAW8, DC1394_COLOR_FILTER_GBRG, 0, 1, 8},
                      FrameCase{"RAW8_GRBG", DC1394_COLOR_CODING_RAW8, DC1394_COLOR_FILTER_GRBG, 0, 1, 8},
                      FrameCase{"RAW8_BGGR", DC1394_COLOR_CODING_RAW8, DC1394_COLOR_FILTER_BGGR, 0, 1, 8},
                      FrameCase{"MONO16_LE", DC1394_COLOR_CODING_MONO16, DC1394_COLOR_FILTER_RGGB, 1, 2, 16},
                      FrameCase{"MONO16_BE", DC1394_COLOR_CODING_MONO16, DC1394_COLOR_FILTER_RGGB, 0, 2, 16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimCamera, RegionOfInterestTakesLibdc1394SpecialValuesAndRefusesWhatDoesNotFit) {
    // The four signed inputs can carry libdc1394's negative special values. The want fields give
    // the region read back afterwards, which for a refused row is the region set before it.
    struct Case {
        int32_t left, top, width, height;
        dc1394error_t status;
        uint32_t want_left, want_top, want_width, want_height;
    };
    // The rows build on each other and must stay in this order. Row two queries left 10, top 20
    // and height 50 from row one. Row three takes all that is left of the 640x480 sensor: 640 - 40
    // = 600 and 480 - 80 = 400. Row four is one pixel too wide, as 600 + 41 = 641, so it and the
    // rows after it leave 40, 80, 600, 400 in force.
    const Case cases[] = {
        {10, 20, 100, 50, DC1394_SUCCESS, 10, 20, 100, 50},
        {DC1394_QUERY_FROM_CAMERA, DC1394_QUERY_FROM_CAMERA, 200, DC1394_QUERY_FROM_CAMERA, DC1394_SUCCESS,
         10, 20, 200, 50},
        {40, 80, DC1394_USE_MAX_AVAIL, DC1394_USE_MAX_AVAIL, DC1394_SUCCESS, 40, 80, 600, 400},
        {600, 0, 41, 10, DC1394_FORMAT7_ERROR_FLAG_2, 40, 80, 600, 400},
        {0, 0, 0, 10, DC1394_INVALID_ARGUMENT_VALUE, 40, 80, 600, 400},
        {-5, 0, 10, 10, DC1394_INVALID_ARGUMENT_VALUE, 40, 80, 600, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.left << "," << c.top << "," << c.width << "," << c.height);
        EXPECT_EQ(dc1394_format7_set_roi(camera_, DC1394_VIDEO_MODE_FORMAT7_0, DC1394_COLOR_CODING_MONO8,
                                         4096, c.left, c.top, c.width, c.height),
                  c.status);
        uint32_t left = 0, top = 0, width = 0, height = 0;
        ASSERT_EQ(dc1394_format7_get_image_position(camera_, DC1394_VIDEO_MODE_FORMAT7_0, &left, &top),
                  DC1394_SUCCESS);
        ASSERT_EQ(dc1394_format7_get_image_size(camera_, DC1394_VIDEO_MODE_FORMAT7_0, &width, &height),
                  DC1394_SUCCESS);
        EXPECT_EQ(left, c.want_left);
        EXPECT_EQ(top, c.want_top);
        EXPECT_EQ(width, c.want_width);
        EXPECT_EQ(height, c.want_height);
    }
    EXPECT_EQ(dc1394_format7_set_roi(camera_, DC1394_VIDEO_MODE_FORMAT7_0, DC1394_COLOR_CODING_RGB8, 4096, 0,
                                     0, 8, 8),
              DC1394_INVALID_COLOR_CODING)
        << "the camera offers MONO8, MONO16 and RAW8 only";
}

TEST_F(SimCamera, FixedVideoModesReportTheirOwnSizeAndCoding) {
    ASSERT_EQ(dc1394_video_set_mode(camera_, DC1394_VIDEO_MODE_1024x768_MONO16), DC1394_SUCCESS);
    dc1394video_mode_t mode;
    ASSERT_EQ(dc1394_video_get_mode(camera_, &mode), DC1394_SUCCESS);
    EXPECT_EQ(mode, DC1394_VIDEO_MODE_1024x768_MONO16);
    EXPECT_EQ(dc1394_is_video_mode_scalable(mode), DC1394_FALSE);
    EXPECT_EQ(dc1394_is_video_mode_scalable(DC1394_VIDEO_MODE_FORMAT7_0), DC1394_TRUE);
    uint32_t width = 0, height = 0;
    ASSERT_EQ(dc1394_get_image_size_from_video_mode(camera_, mode, &width, &height), DC1394_SUCCESS);
    EXPECT_EQ(width, 1024u);
    EXPECT_EQ(height, 768u);
    dc1394color_coding_t coding;
    ASSERT_EQ(dc1394_get_color_coding_from_video_mode(camera_, mode, &coding), DC1394_SUCCESS);
    EXPECT_EQ(coding, DC1394_COLOR_CODING_MONO16);
    // A valid mode of libdc1394 that this camera does not offer. The refusal leaves the 1024x768
    // mode set, as the frame size checked at the end shows.
    EXPECT_EQ(dc1394_video_set_mode(camera_, DC1394_VIDEO_MODE_FORMAT7_3), DC1394_INVALID_VIDEO_MODE);

    start(2);
    // The frame size now comes from the fixed mode and not from the Format7 region: 1024 * 768
    // pixels of 2 bytes are 1572864 bytes.
    EXPECT_EQ(sim_dc1394_frame_bytes(0), 1024u * 768u * 2u);
}

TEST_F(SimCamera, FeaturesHoldValuesModesAndAbsoluteSettings) {
    ASSERT_EQ(dc1394_feature_set_value(camera_, DC1394_FEATURE_SHUTTER, 1234), DC1394_SUCCESS);
    uint32_t value = 0, min = 0, max = 0;
    ASSERT_EQ(dc1394_feature_get_value(camera_, DC1394_FEATURE_SHUTTER, &value), DC1394_SUCCESS);
    EXPECT_EQ(value, 1234u);
    ASSERT_EQ(dc1394_feature_get_boundaries(camera_, DC1394_FEATURE_GAIN, &min, &max), DC1394_SUCCESS);
    EXPECT_EQ(min, 0u);
    EXPECT_EQ(max, 48u);

    ASSERT_EQ(dc1394_feature_set_mode(camera_, DC1394_FEATURE_GAIN, DC1394_FEATURE_MODE_AUTO),
              DC1394_SUCCESS);
    dc1394feature_mode_t mode;
    ASSERT_EQ(dc1394_feature_get_mode(camera_, DC1394_FEATURE_GAIN, &mode), DC1394_SUCCESS);
    EXPECT_EQ(mode, DC1394_FEATURE_MODE_AUTO);
    // The trigger is a feature of this camera but has no auto mode, so the request is not
    // supported. The next call fails differently: gain does have modes, but the number 1 is not
    // one of libdc1394's mode values.
    EXPECT_EQ(dc1394_feature_set_mode(camera_, DC1394_FEATURE_TRIGGER, DC1394_FEATURE_MODE_AUTO),
              DC1394_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(dc1394_feature_set_mode(camera_, DC1394_FEATURE_GAIN, static_cast<dc1394feature_mode_t>(1)),
              DC1394_INVALID_FEATURE_MODE);

    float abs_value = 0;
    // The absolute value is stored although absolute control was not switched on. 6.5 has an exact
    // binary form, so the comparison below can ask for equality.
    ASSERT_EQ(dc1394_feature_set_absolute_value(camera_, DC1394_FEATURE_GAIN, 6.5f), DC1394_SUCCESS);
    ASSERT_EQ(dc1394_feature_get_absolute_value(camera_, DC1394_FEATURE_GAIN, &abs_value), DC1394_SUCCESS);
    EXPECT_EQ(abs_value, 6.5f);
    EXPECT_EQ(dc1394_feature_get_absolute_value(camera_, DC1394_FEATURE_TRIGGER, &abs_value),
              DC1394_FUNCTION_NOT_SUPPORTED);

    dc1394switch_t power;
    ASSERT_EQ(dc1394_feature_get_power(camera_, DC1394_FEATURE_TRIGGER, &power), DC1394_SUCCESS);
    EXPECT_EQ(power, DC1394_OFF);
    // The trigger's power is one switch reached in two ways: what the external trigger call sets,
    // the general feature call reads back.
    ASSERT_EQ(dc1394_external_trigger_set_power(camera_, DC1394_ON), DC1394_SUCCESS);
    ASSERT_EQ(dc1394_feature_get_power(camera_, DC1394_FEATURE_TRIGGER, &power), DC1394_SUCCESS);
    EXPECT_EQ(power, DC1394_ON);
    ASSERT_EQ(dc1394_external_trigger_set_polarity(camera_, DC1394_TRIGGER_ACTIVE_HIGH), DC1394_SUCCESS);
    // Reads the polarity through the control interface, so the check does not rely on a libdc1394
    // getter that could share a mistake with the setter.
    sim_dc1394_trigger trigger{};
    ASSERT_EQ(sim_dc1394_get_trigger(0, &trigger), 0);
    EXPECT_EQ(trigger.polarity, static_cast<uint32_t>(DC1394_TRIGGER_ACTIVE_HIGH));

    // Iris is a real feature id that this camera lacks, so it is not supported. The number 999 is
    // no feature id at all and gets DC1394_INVALID_FEATURE.
    EXPECT_EQ(dc1394_feature_get_value(camera_, DC1394_FEATURE_IRIS, &value), DC1394_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(dc1394_feature_get_value(camera_, static_cast<dc1394feature_t>(999), &value),
              DC1394_INVALID_FEATURE);
}

TEST_F(SimCamera, InjectedFailuresHitTheNthCallOrEveryCallAndChangeNothing) {
    // The 2 picks the second call counted from here: the first succeeds, the second fails without
    // reaching the camera, and the third succeeds again because the failure is used up.
    sim_dc1394_inject_failure("dc1394_video_set_mode", 2, DC1394_FAILURE);
    EXPECT_EQ(dc1394_video_set_mode(camera_, DC1394_VIDEO_MODE_640x480_MONO8), DC1394_SUCCESS);
    EXPECT_EQ(dc1394_video_set_mode(camera_, DC1394_VIDEO_MODE_FORMAT7_0), DC1394_FAILURE);
    EXPECT_EQ(dc1394_video_set_mode(camera_, DC1394_VIDEO_MODE_800x600_MONO8), DC1394_SUCCESS);
    dc1394video_mode_t mode;
    ASSERT_EQ(dc1394_video_get_mode(camera_, &mode), DC1394_SUCCESS);
    EXPECT_EQ(mode, DC1394_VIDEO_MODE_800x600_MONO8);

    // A count of 0 makes every call fail until the failures are cleared. The value read below is
    // still the default of 100 and not 7, so a failed call has no side effect.
    sim_dc1394_inject_failure("dc1394_feature_set_value", 0, DC1394_REQ_VALUE_OUTSIDE_RANGE);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dc1394_feature_set_value(camera_, DC1394_FEATURE_SHUTTER, 7),
                  DC1394_REQ_VALUE_OUTSIDE_RANGE);
    }
    uint32_t value = 0;
    ASSERT_EQ(dc1394_feature_get_value(camera_, DC1394_FEATURE_SHUTTER, &value), DC1394_SUCCESS);
    EXPECT_EQ(value, 100u);

    // These functions return no status, so an injected failure shows as a null pointer or a
    // descriptor of -1. The context and camera of the fixture were already opened once, and the
    // count of 1 still hits the next call, so earlier calls do not count.
    sim_dc1394_inject_failure("dc1394_new", 1, DC1394_FAILURE);
    sim_dc1394_inject_failure("dc1394_camera_new", 1, DC1394_FAILURE);
    sim_dc1394_inject_failure("dc1394_capture_get_fileno", 1, DC1394_FAILURE);
    EXPECT_EQ(dc1394_new(), nullptr);
    EXPECT_EQ(dc1394_camera_new(context_, 1234), nullptr);
    start(2);
    EXPECT_EQ(dc1394_capture_get_fileno(camera_), -1);
    EXPECT_GE(dc1394_capture_get_fileno(camera_), 0);

    sim_dc1394_clear_failures();
    EXPECT_EQ(dc1394_feature_set_value(camera_, DC1394_FEATURE_SHUTTER, 7), DC1394_SUCCESS);
    // Three failed calls and the one after the clearing make 4: the counter includes calls that an
    // injected failure turned away.
    EXPECT_EQ(sim_dc1394_call_count("dc1394_feature_set_value"), 4u);
}

TEST_F(SimCamera, SuccessWithoutResultLeavesListAndFrameNull) {
    sim_dc1394_inject_failure("dc1394_camera_enumerate", 1, SIM_DC1394_SUCCESS_WITHOUT_RESULT);
    // Starts as a non-null pointer so that the test can tell a list set to null from one left
    // untouched. The frame below is prepared the same way.
    dc1394camera_list_t* list = reinterpret_cast<dc1394camera_list_t*>(0x1);
    EXPECT_EQ(dc1394_camera_enumerate(context_, &list), DC1394_SUCCESS);
    EXPECT_EQ(list, nullptr);

    start(2);
    ASSERT_EQ(push(3), SIM_DC1394_FRAME_QUEUED);
    // A frame is waiting, so a normal WAIT would return it. The injected result reports success
    // with a null frame instead, a case that callers must check for apart from the status, and the
    // frame is not consumed.
    sim_dc1394_inject_failure("dc1394_capture_dequeue", 1, SIM_DC1394_SUCCESS_WITHOUT_RESULT);
    dc1394video_frame_t* frame = reinterpret_cast<dc1394video_frame_t*>(0x1);
    EXPECT_EQ(dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_WAIT, &frame), DC1394_SUCCESS);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(camera_state().buffers_filled, 1u) << "the frame stays queued";
}

TEST_F(SimCamera, CallLogNamesTheKeyArguments) {
    // Drops the lines SetUp has logged for opening the context and the camera, so the expected
    // text starts with the first call below.
    sim_dc1394_clear_call_log();
    dc1394_video_set_mode(camera_, DC1394_VIDEO_MODE_FORMAT7_0);
    dc1394_format7_set_roi(camera_, DC1394_VIDEO_MODE_FORMAT7_0, DC1394_COLOR_CODING_MONO8, 4096, 0, 0, 640,
                           480);
    dc1394_feature_set_value(camera_, DC1394_FEATURE_GAIN, 12);
    start(20);
    ASSERT_EQ(push(1), SIM_DC1394_FRAME_QUEUED);
    dc1394video_frame_t* frame = nullptr;
    dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_WAIT, &frame);
    dc1394_capture_enqueue(camera_, frame);
    dc1394_capture_stop(camera_);
    // Enum arguments are logged as their numbers, so mode=88 stands for the Format7 mode set
    // above. The setup and transmission lines both come from start(20), and the push leaves no
    // line because it is a call of the control interface.
    EXPECT_EQ(
        call_log(),
        "dc1394_video_set_mode guid=1234 mode=88\n"
        "dc1394_format7_set_roi guid=1234 mode=88 coding=352 packet=4096 left=0 top=0 width=640 height=480\n"
        "dc1394_feature_set_value guid=1234 feature=424 value=12\n"
        "dc1394_capture_setup guid=1234 buffers=20 flags=4\n"
        "dc1394_video_set_transmission guid=1234 on=1\n"
        "dc1394_capture_dequeue guid=1234 policy=672\n"
        "dc1394_capture_enqueue guid=1234 id=0\n"
        "dc1394_capture_stop guid=1234\n");
    // Eight bytes hold seven characters and the NUL. The returned length is still that of the
    // whole log, which is what lets call_log() size its string from an empty buffer.
    char small[8];
    EXPECT_EQ(sim_dc1394_call_log(small, sizeof small), call_log().size());
    EXPECT_STREQ(small, "dc1394_");
}

TEST_F(SimCamera, CallLogStaysBoundedAndKeepsTheLatestCallsWhole) {
    // A program run at 30 frames a second logs for hours.
    uint32_t value;
    // Each call logs a line of 47 bytes with its newline, so 200000 of them are 9400000 bytes,
    // more than the limit of 8388608 checked below. The log therefore has to drop old text for the
    // test to pass.
    for (int i = 0; i < 200000; ++i) dc1394_feature_get_value(camera_, DC1394_FEATURE_GAIN, &value);
    dc1394_video_set_mode(camera_, DC1394_VIDEO_MODE_FORMAT7_0);
    const auto log = call_log();
    EXPECT_LE(log.size(), 8u << 20);
    EXPECT_GT(log.size(), 1u << 20);
    // The first line left must be complete, so old text is cut at line ends. The lower bound above
    // makes sure that a good part of the history survives a cut, and the call counter is not
    // affected by it.
    EXPECT_EQ(log.substr(0, log.find('\n')), "dc1394_feature_get_value guid=1234 feature=424");
    EXPECT_THAT(log, ::testing::EndsWith("feature=424\ndc1394_video_set_mode guid=1234 mode=88\n"));
    EXPECT_EQ(sim_dc1394_call_count("dc1394_feature_get_value"), 200000u);
}

TEST(SimRealLibrary, ImageRoutinesStillComeFromLibdc1394) {
    // A 4x4 RGGB mosaic with red 200, green 100, blue 50: bilinear decoding of
    // the real library gives a red centre pixel, which a stand-in would not.
    std::vector<uint8_t> raw(16);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x)
            raw[y * 4 + x] = (y % 2 == 0) ? (x % 2 == 0 ? 200 : 100) : (x % 2 == 0 ? 100 : 50);
    }
    std::vector<uint8_t> rgb(16 * 3, 0);
    ASSERT_EQ(dc1394_bayer_decoding_8bit(raw.data(), rgb.data(), 4, 4, DC1394_COLOR_FILTER_RGGB,
                                         DC1394_BAYER_METHOD_BILINEAR),
              DC1394_SUCCESS);
    // Pixel (2, 2) lies on an even row and column, so its own sample is red, 200. Its four direct
    // neighbours are green, averaging 100, and its four diagonal ones are blue, averaging 50.
    // Three bytes per pixel put it at offset 30.
    const uint8_t* centre = &rgb[(2 * 4 + 2) * 3];
    EXPECT_EQ(centre[0], 200);
    EXPECT_EQ(centre[1], 100);
    EXPECT_EQ(centre[2], 50);
}

// ---- State file ----

// A camera opened while ORVALE_SIM_STATE_FILE names a file in a fresh folder.
class SimStateFile : public SimCamera {
protected:
    // The variable must be set before the base SetUp, because the file is first written when the
    // bus is built there.
    void SetUp() override {
        ::setenv("ORVALE_SIM_STATE_FILE", path_.c_str(), 1);
        SimCamera::SetUp();
    }
    // The base class goes first, while the variable still names a file in a folder that exists.
    // The variable is removed afterwards so that later tests in this process write no state file.
    void TearDown() override {
        SimCamera::TearDown();
        ::unsetenv("ORVALE_SIM_STATE_FILE");
    }
    // Reads the whole file. A file that does not exist gives an empty string, so a comparison with
    // the expected text fails instead of the read.
    std::string contents() const {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Must stay declared before path_, which is built from it: members are initialised in the
    // order of their declaration.
    temp_dir::TempDir folder_{"sim-state-"};
    const std::string path_ = (folder_.path() / "state.json").native();
};

TEST_F(SimStateFile, IsWrittenWhenTheBusIsBuiltAndAfterEveryChangeOfAFeatureOrTheTrigger) {
    // Lists the features this camera has, in id order, and leaves out the others. The float 0.01
    // is written in its shortest form, and a zero gets a fraction so that it reads as a real
    // number.
    EXPECT_EQ(
        contents(),
        "{\"cameras\":[{\"guid\":1234,\"features\":{"
        "\"SHUTTER\":{\"value\":100,\"mode\":\"manual\",\"absolute_control\":false,\"absolute_value\":0.01},"
        "\"GAIN\":{\"value\":0,\"mode\":\"manual\",\"absolute_control\":false,\"absolute_value\":0.0},"
        "\"TRIGGER\":{\"value\":0,\"mode\":\"manual\",\"absolute_control\":false,\"absolute_value\":0.0}},"
        "\"trigger\":{\"mode\":\"MODE_0\",\"source\":\"SOURCE_0\",\"polarity\":\"ACTIVE_LOW\","
        "\"power\":\"off\"}}]}\n");

    ASSERT_EQ(dc1394_feature_set_value(camera_, DC1394_FEATURE_GAIN, 12), DC1394_SUCCESS);
    ASSERT_EQ(dc1394_feature_set_mode(camera_, DC1394_FEATURE_SHUTTER, DC1394_FEATURE_MODE_ONE_PUSH_AUTO),
              DC1394_SUCCESS);
    ASSERT_EQ(dc1394_feature_set_mode(camera_, DC1394_FEATURE_GAIN, DC1394_FEATURE_MODE_AUTO),
              DC1394_SUCCESS);
    ASSERT_EQ(dc1394_feature_set_absolute_control(camera_, DC1394_FEATURE_SHUTTER, DC1394_ON),
              DC1394_SUCCESS);
    ASSERT_EQ(dc1394_feature_set_absolute_value(camera_, DC1394_FEATURE_SHUTTER, 0.25f), DC1394_SUCCESS);
    ASSERT_EQ(dc1394_external_trigger_set_mode(camera_, DC1394_TRIGGER_MODE_15), DC1394_SUCCESS);
    ASSERT_EQ(dc1394_external_trigger_set_source(camera_, DC1394_TRIGGER_SOURCE_SOFTWARE), DC1394_SUCCESS);
    ASSERT_EQ(dc1394_external_trigger_set_polarity(camera_, DC1394_TRIGGER_ACTIVE_HIGH), DC1394_SUCCESS);
    ASSERT_EQ(dc1394_external_trigger_set_power(camera_, DC1394_ON), DC1394_SUCCESS);
    // Setting the absolute shutter to 0.25 leaves its value at 100, as the two are stored
    // separately. The trigger's switch shows up under the trigger's power and not in the TRIGGER
    // feature entry, which stays as it was.
    EXPECT_EQ(
        contents(),
        "{\"cameras\":[{\"guid\":1234,\"features\":{"
        "\"SHUTTER\":{\"value\":100,\"mode\":\"one_push_auto\",\"absolute_control\":true,\"absolute_value\":"
        "0.25},"
        "\"GAIN\":{\"value\":12,\"mode\":\"auto\",\"absolute_control\":false,\"absolute_value\":0.0},"
        "\"TRIGGER\":{\"value\":0,\"mode\":\"manual\",\"absolute_control\":false,\"absolute_value\":0.0}},"
        "\"trigger\":{\"mode\":\"MODE_15\",\"source\":\"SOFTWARE\",\"polarity\":\"ACTIVE_HIGH\","
        "\"power\":\"on\"}}]}\n");
    // The text is written to this temporary name and then renamed, so after a successful write the
    // name must be gone.
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(SimStateFile, RefusedOrFailedChangesLeaveItAsItWas) {
    // Taken after SetUp, so it holds the state of the untouched camera. The calls below fail in
    // three ways, by an injected failure, by a feature without modes and by a number that is no
    // trigger mode, and the text must stay the same to the byte.
    const auto before = contents();
    sim_dc1394_inject_failure("dc1394_feature_set_value", 0, DC1394_FAILURE);
    EXPECT_EQ(dc1394_feature_set_value(camera_, DC1394_FEATURE_GAIN, 12), DC1394_FAILURE);
    EXPECT_EQ(dc1394_feature_set_mode(camera_, DC1394_FEATURE_TRIGGER, DC1394_FEATURE_MODE_AUTO),
              DC1394_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(dc1394_external_trigger_set_mode(camera_, static_cast<dc1394trigger_mode_t>(1)),
              DC1394_INVALID_TRIGGER_MODE);
    EXPECT_EQ(contents(), before);
}

TEST_F(SimStateFile, AnUnwritableFileIsReportedAndTheCallStillSucceeds) {
    ::setenv("ORVALE_SIM_STATE_FILE", (folder_.path() / "missing" / "state.json").c_str(), 1);
    ::testing::internal::CaptureStderr();
    // The path is read from the environment at each write, so the change made above takes effect
    // on this call. Its folder does not exist, so the file cannot be opened; that is reported on
    // stderr and does not change the status of the feature call.
    EXPECT_EQ(dc1394_feature_set_value(camera_, DC1394_FEATURE_GAIN, 12), DC1394_SUCCESS);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("orvale-sim: cannot write the state file"));
}

// ---- Configuration from the environment ----

class SimEnvironment : public ::testing::Test {
protected:
    // The variables these tests set. They are cleared both before and after each test, so values
    // from the shell or from an earlier test do not leak in. A new variable used by a test belongs
    // in this list too.
    static constexpr const char* names[] = {
        "ORVALE_SIM_CAMERAS",  "ORVALE_SIM_VENDOR", "ORVALE_SIM_MODEL", "ORVALE_SIM_GUID",
        "ORVALE_SIM_SIZE",     "ORVALE_SIM_CODING", "ORVALE_SIM_FPS",   "ORVALE_SIM_FRAME_LOG",
        "ORVALE_SIM_CALL_LOG", "ORVALE_SIM_SHUTTER"};
    void SetUp() override {
        for (const char* name : names) ::unsetenv(name);
    }
    // The handles are freed while the bus still exists, and the reset then removes the bus that
    // the environment configured, with its producer.
    void TearDown() override {
        close();
        for (const char* name : names) ::unsetenv(name);
        sim_dc1394_reset();
    }
    // Opens camera `guid` of the bus the environment configured and starts its capture with
    // `buffers` buffers.
    void open_and_start(uint64_t guid, uint32_t buffers) {
        // Assertions in a helper end the helper and not the test, so callers wrap this call in
        // ASSERT_NO_FATAL_FAILURE. Otherwise a test would go on with a null camera.
        context_.reset(dc1394_new());
        ASSERT_NE(context_, nullptr);
        camera_.reset(dc1394_camera_new(context_.get(), guid));
        ASSERT_NE(camera_, nullptr);
        ASSERT_EQ(dc1394_capture_setup(camera_.get(), buffers, DC1394_CAPTURE_FLAGS_DEFAULT), DC1394_SUCCESS);
        ASSERT_EQ(dc1394_video_set_transmission(camera_.get(), DC1394_ON), DC1394_SUCCESS);
    }
    // Frees the camera, then its context.
    void close() {
        camera_.reset();
        context_.reset();
    }
    // Declared before camera_ because members are destroyed in reverse order: even without
    // close(), the camera is freed before its context. An empty pointer calls no deleter, so
    // close() may run twice.
    std::unique_ptr<dc1394_t, void (*)(dc1394_t*)> context_{nullptr, dc1394_free};
    std::unique_ptr<dc1394camera_t, void (*)(dc1394camera_t*)> camera_{nullptr, dc1394_camera_free};
};

TEST_F(SimEnvironment, ListsGiveEachCameraItsNameSizeAndCoding) {
    ::setenv("ORVALE_SIM_CAMERAS", "3", 1);
    ::setenv("ORVALE_SIM_VENDOR", "AVT,Basler", 1);
    ::setenv("ORVALE_SIM_GUID", "1234", 1);
    ::setenv("ORVALE_SIM_SIZE", "320x240,64x32", 1);
    ::setenv("ORVALE_SIM_CODING", "RAW8_GRBG,MONO16_LE", 1);
    ASSERT_EQ(sim_dc1394_configure_from_env(), 3);

    dc1394_t* context = dc1394_new();
    // One guid is given for three cameras, so the later ones count up from it. The other lists
    // repeat their last entry instead: the third camera is a Basler of 64x32 in MONO16, like the
    // second. The unset model falls back to its default for all of them.
    const uint64_t guids[] = {1234, 1235, 1236};
    const char* vendors[] = {"AVT", "Basler", "Basler"};
    const uint32_t widths[] = {320, 64, 64};
    const dc1394color_coding_t codings[] = {DC1394_COLOR_CODING_RAW8, DC1394_COLOR_CODING_MONO16,
                                            DC1394_COLOR_CODING_MONO16};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        dc1394camera_t* camera = dc1394_camera_new(context, guids[i]);
        ASSERT_NE(camera, nullptr);
        EXPECT_STREQ(camera->vendor, vendors[i]);
        EXPECT_STREQ(camera->model, "Sim Camera");
        uint32_t width = 0, height = 0;
        ASSERT_EQ(dc1394_format7_get_max_image_size(camera, DC1394_VIDEO_MODE_FORMAT7_0, &width, &height),
                  DC1394_SUCCESS);
        EXPECT_EQ(width, widths[i]);
        dc1394color_coding_t coding;
        ASSERT_EQ(dc1394_format7_get_color_coding(camera, DC1394_VIDEO_MODE_FORMAT7_0, &coding),
                  DC1394_SUCCESS);
        EXPECT_EQ(coding, codings[i]);
        dc1394_camera_free(camera);
    }
    dc1394_free(context);
}

TEST_F(SimEnvironment, InvalidValuesLeaveTheBusEmpty) {
    // Each row breaks one variable. Some faults lie behind the first entry: in 7,8,7 the third
    // guid repeats the first, and in 100,1e3 the second number is not plain digits. Numbers are
    // read as decimal, so 0x10 is refused as well.
    const std::pair<const char*, const char*> cases[] = {
        {"ORVALE_SIM_CAMERAS", "two"},     {"ORVALE_SIM_SIZE", "640"},        {"ORVALE_SIM_SIZE", "0x480"},
        {"ORVALE_SIM_CODING", "RGB8"},     {"ORVALE_SIM_FPS", "-1"},          {"ORVALE_SIM_FPS", "fast"},
        {"ORVALE_SIM_GUID", "0x10"},       {"ORVALE_SIM_GUID", "7,8,7"},      {"ORVALE_SIM_SHUTTER", "0"},
        {"ORVALE_SIM_SHUTTER", "1000001"}, {"ORVALE_SIM_SHUTTER", "100,1e3"},
    };
    // Three cameras, so that list entries beyond the first are read too.
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(std::string(name) + "=" + value);
        ::setenv("ORVALE_SIM_CAMERAS", "3", 1);
        ::setenv(name, value, 1);
        // One bad value rejects the whole configuration: the call returns -1 and no camera is
        // added, not even those whose entries were valid.
        EXPECT_EQ(sim_dc1394_configure_from_env(), -1);
        EXPECT_EQ(sim_dc1394_camera_count(), 0);
        ::unsetenv(name);
    }
    ::unsetenv("ORVALE_SIM_CAMERAS");
    EXPECT_EQ(sim_dc1394_configure_from_env(), 1) << "one camera when nothing is set";
}

TEST_F(SimEnvironment, CallLogOffKeepsTheCountsButNoText) {
    // A long run of a program that never reads the log keeps no text for it, misuse included.
    const auto some_calls = [] {
        // Frees the context before the camera on purpose, so that the run includes two kinds of
        // misuse whose lines must be left out or logged with the rest. Guid 1 is the camera's
        // default when the environment names none.
        dc1394_t* context = dc1394_new();
        dc1394camera_t* camera = dc1394_camera_new(context, 1);
        dc1394_free(context);
        dc1394_camera_free(camera);
    };
    ::setenv("ORVALE_SIM_CALL_LOG", "off", 1);
    ASSERT_EQ(sim_dc1394_configure_from_env(), 1);
    some_calls();
    EXPECT_EQ(call_log(), "");
    // Counting does not depend on the text, so tests and programs can still ask how often a
    // function was called with the log switched off.
    EXPECT_EQ(sim_dc1394_call_count("dc1394_camera_new"), 1u);

    ::setenv("ORVALE_SIM_CALL_LOG", "on", 1);
    ASSERT_EQ(sim_dc1394_configure_from_env(), 1);
    some_calls();
    EXPECT_EQ(call_log(),
              "dc1394_new\n"
              "dc1394_camera_new guid=1\n"
              "dc1394_free\n"
              "! dc1394_free with 1 camera(s) open\n"
              "dc1394_camera_free guid=1\n"
              "! dc1394_camera_free after its context was freed\n");
}

TEST_F(SimEnvironment, ProducesMovingSpotsOverNoiseAtTheFrameRate) {
    ::setenv("ORVALE_SIM_SIZE", "160x120", 1);
    ::setenv("ORVALE_SIM_FPS", "200", 1);
    ASSERT_EQ(sim_dc1394_configure_from_env(), 1);
    ASSERT_NO_FATAL_FAILURE(open_and_start(1, 4));
    dc1394camera_t* camera = camera_.get();
    const int fd = dc1394_capture_get_fileno(camera);

    std::vector<std::vector<uint8_t>> images;
    for (int i = 0; i < 2; ++i) {
        // Waits on the descriptor first because the POLL dequeue below succeeds with a null frame
        // if none is ready. At 200 frames per second one is due every 5 ms, so five seconds leave
        // room for a slow machine.
        ASSERT_TRUE(readable(fd, 5000)) << "no frame produced";
        dc1394video_frame_t* frame = nullptr;
        ASSERT_EQ(dc1394_capture_dequeue(camera, DC1394_CAPTURE_POLICY_POLL, &frame), DC1394_SUCCESS);
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(frame->image_bytes, 160u * 120u);
        // Copies the pixels before the enqueue, since the buffer may be filled with a new frame as
        // soon as it is back in the ring.
        images.emplace_back(frame->image, frame->image + frame->image_bytes);
        ASSERT_EQ(dc1394_capture_enqueue(camera, frame), DC1394_SUCCESS);
    }
    for (const auto& image : images) {
        // Sorts the pixels by grey level: very bright and very dark spots, each of more than 20
        // pixels, on a background between 56 and 71. Of the 19200 pixels more than 15360, or 80
        // percent, must be background, which leaves room for the spots and their edges.
        const auto bright = std::count_if(image.begin(), image.end(), [](uint8_t v) { return v >= 240; });
        const auto dark = std::count_if(image.begin(), image.end(), [](uint8_t v) { return v <= 15; });
        const auto background =
            std::count_if(image.begin(), image.end(), [](uint8_t v) { return v >= 56 && v < 72; });
        EXPECT_GT(bright, 20);
        EXPECT_GT(dark, 20);
        EXPECT_GT(background, static_cast<long>(image.size() * 8 / 10));
    }
    EXPECT_NE(images[0], images[1]);

    // Nothing is produced while transmission is off.
    ASSERT_EQ(dc1394_video_set_transmission(camera, DC1394_OFF), DC1394_SUCCESS);
    // Frames queued before the switch are still in the ring and have to be taken out first. After
    // that, 100 ms without a frame is twenty periods at this rate, enough to show that the
    // producer has stopped.
    while (readable(fd)) {
        dc1394video_frame_t* frame = nullptr;
        ASSERT_EQ(dc1394_capture_dequeue(camera, DC1394_CAPTURE_POLICY_POLL, &frame), DC1394_SUCCESS);
        ASSERT_EQ(dc1394_capture_enqueue(camera, frame), DC1394_SUCCESS);
    }
    EXPECT_FALSE(readable(fd, 100));
}

// The camera starts a frame only once the last one's exposure has ended: an exposure longer than
// the frame period lowers the rate, and a shorter one set while it runs gives the rate back at
// once, as does the absolute value under absolute control.
TEST_F(SimEnvironment, TheFrameRateFollowsTheExposureWhileTheCameraRuns) {
    ::setenv("ORVALE_SIM_SIZE", "32x16", 1);
    ::setenv("ORVALE_SIM_FPS", "200", 1);
    ::setenv("ORVALE_SIM_SHUTTER", "100000", 1);  // 0.1 s: 10 frames/s
    ASSERT_EQ(sim_dc1394_configure_from_env(), 1);
    using Clock = std::chrono::steady_clock;
    // Taken before the capture starts, so the measured time is never shorter than the time the
    // producer had, and the upper bound below cannot be too tight.
    const auto start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(open_and_start(1, 4));
    dc1394camera_t* camera = camera_.get();
    uint32_t value = 0, min = 0, max = 0;
    ASSERT_EQ(dc1394_feature_get_value(camera, DC1394_FEATURE_SHUTTER, &value), DC1394_SUCCESS);
    ASSERT_EQ(dc1394_feature_get_boundaries(camera, DC1394_FEATURE_SHUTTER, &min, &max), DC1394_SUCCESS);
    EXPECT_EQ(value, 100000u);
    EXPECT_EQ(min, 1u);
    EXPECT_EQ(max, 100000u);

    // Frames made so far (the ring of four is never emptied: the others are dropped, and counted).
    const auto made = [] {
        // Adds the drops to the delivered frames because nothing is dequeued here: after four
        // frames the ring is full and delivered stands still, but the sum goes on counting every
        // frame made.
        sim_dc1394_camera_state st{};
        sim_dc1394_get_state(0, &st);
        return st.frames_delivered + st.frames_dropped;
    };
    const auto seconds_since = [](Clock::time_point t) {
        return std::chrono::duration<double>(Clock::now() - t).count();
    };
    // The producer never runs ahead of its clock, so these upper bounds hold on any machine; the
    // first tick comes one period of the frame-rate setting after the start.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t slow = made();
    // An exposure of 0.1 s allows 10 frames per second, so after one second at most 12 are
    // accepted. Were the exposure ignored, the rate of 200 would go far past that.
    EXPECT_LE(static_cast<double>(slow), 2 + 10 * seconds_since(start));

    // The shutter counts microseconds, so 1000 is 1 ms, shorter than the 5 ms period at 200 frames
    // per second. The frame rate setting is then the limit again, without a restart of the
    // capture.
    ASSERT_EQ(dc1394_feature_set_value(camera, DC1394_FEATURE_SHUTTER, 1000), DC1394_SUCCESS);
    const auto fast_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t fast = made() - slow;
    // Measured after the frames were counted, so that the time covers all of them. At about one
    // second the upper bound is near 210 frames.
    const double fast_seconds = seconds_since(fast_start);
    // 200 frames/s now: a quarter of that is far beyond what 10 frames/s could make.
    EXPECT_GE(fast, 50u);
    EXPECT_LE(static_cast<double>(fast), 2 + 8 + 200 * fast_seconds);

    // Sets the value before the switch, so that absolute control starts with the exposure of 0.1 s
    // already in place. The count below begins after both calls, and frames made at the fast rate
    // in between do not enter it.
    ASSERT_EQ(dc1394_feature_set_absolute_value(camera, DC1394_FEATURE_SHUTTER, 0.1f), DC1394_SUCCESS);
    ASSERT_EQ(dc1394_feature_set_absolute_control(camera, DC1394_FEATURE_SHUTTER, DC1394_ON), DC1394_SUCCESS);
    const uint64_t before_abs = made();
    const auto abs_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(static_cast<double>(made() - before_abs), 2 + 10 * seconds_since(abs_start));
}

TEST_F(SimEnvironment, FrameLogPairsEachDeliveredFrameWithItsTimestampAndMarksDrops) {
    const temp_dir::TempDir dir("sim-frame-log-");
    const std::string path = (dir.path() / "frames").native();
    ::setenv("ORVALE_SIM_GUID", "77", 1);
    ::setenv("ORVALE_SIM_SIZE", "32x16", 1);
    ::setenv("ORVALE_SIM_FPS", "500", 1);
    ::setenv("ORVALE_SIM_FRAME_LOG", path.c_str(), 1);
    ASSERT_EQ(sim_dc1394_configure_from_env(), 1);
    ASSERT_NO_FATAL_FAILURE(open_and_start(77, 3));
    dc1394camera_t* camera = camera_.get();
    const int capture_fd = dc1394_capture_get_fileno(camera);

    // Five frames taken as they come, then none: the ring of three fills and the frames after
    // it are dropped (on a slow machine drops may come earlier too).
    std::vector<uint64_t> timestamps;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(readable(capture_fd, 5000)) << "no frame produced";
        dc1394video_frame_t* frame = nullptr;
        ASSERT_EQ(dc1394_capture_dequeue(camera, DC1394_CAPTURE_POLICY_POLL, &frame), DC1394_SUCCESS);
        ASSERT_NE(frame, nullptr);
        // Keeps the time of each dequeued frame in order. The log is compared with these later,
        // which proves that the frame and its record carry the same timestamp.
        timestamps.push_back(frame->timestamp);
        ASSERT_EQ(dc1394_capture_enqueue(camera, frame), DC1394_SUCCESS);
    }
    // Reads the log as 64-bit words in the machine's own byte order. A word that is not yet
    // complete ends the loop and is left out, so the file can be read while the producer is still
    // writing to it.
    const auto read_words = [&] {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint64_t> words;
        for (uint64_t w; in.read(reinterpret_cast<char*>(&w), sizeof w);) words.push_back(w);
        return words;
    };
    // All bits set takes the place of a frame index in the record of a dropped frame, a number
    // that no real index reaches.
    const uint64_t dropped_mark = ~uint64_t{0};
    // Waits (on a busy machine the producer may be slow) until the ring has overflowed.
    for (int i = 0; i < 500; ++i) {
        // Reads the file afresh up to 500 times with 10 ms between, about five seconds in all. If
        // no drop appears by then the loop just ends, and the final check on the number of drops
        // reports it.
        const auto words = read_words();
        if (std::find(words.begin(), words.end(), dropped_mark) != words.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close();
    sim_dc1394_reset();  // joins the producer, which closes the log

    const std::vector<uint64_t> words = read_words();
    // A record is three words: the camera's guid, the frame index or the drop mark, and the time.
    // With the producer joined the file has to end on a whole record.
    ASSERT_EQ(words.size() % 3, 0u);
    // The index runs over delivered frames alone. A drop uses up no number, so the next delivered
    // frame follows on directly from the last one before the drop.
    uint64_t next_index = 0, drops = 0, last_time = 0;
    for (size_t r = 0; r < words.size(); r += 3) {
        SCOPED_TRACE(r / 3);
        EXPECT_EQ(words[r], 77u);
        EXPECT_GE(words[r + 2], last_time);
        last_time = words[r + 2];
        if (words[r + 1] == dropped_mark) {
            ++drops;
            continue;
        }
        EXPECT_EQ(words[r + 1], next_index);
        // The log holds more delivered frames than were dequeued, because up to three more stayed
        // in the ring. Their times were not collected, so just the first five are compared.
        if (next_index < timestamps.size()) {
            EXPECT_EQ(words[r + 2], timestamps[next_index]);
        }
        ++next_index;
    }
    EXPECT_GE(next_index, timestamps.size()) << "every frame taken was logged";
    EXPECT_GT(drops, 0u);
}

TEST_F(SimEnvironment, SixteenBitCodingsCarryTheSamePatternInTheirByteOrder) {
    for (const char* coding : {"MONO16_LE", "MONO16_BE"}) {
        SCOPED_TRACE(coding);
        ::setenv("ORVALE_SIM_SIZE", "160x120", 1);
        ::setenv("ORVALE_SIM_FPS", "200", 1);
        ::setenv("ORVALE_SIM_CODING", coding, 1);
        ASSERT_EQ(sim_dc1394_configure_from_env(), 1);
        ASSERT_NO_FATAL_FAILURE(open_and_start(1, 4));
        dc1394camera_t* camera = camera_.get();
        // Waits for the frame, as a poll on an empty ring would give null. The capture has just
        // been started, so the first frame is still a frame period away.
        ASSERT_TRUE(readable(dc1394_capture_get_fileno(camera), 5000)) << "no frame produced";
        dc1394video_frame_t* frame = nullptr;
        ASSERT_EQ(dc1394_capture_dequeue(camera, DC1394_CAPTURE_POLICY_POLL, &frame), DC1394_SUCCESS);
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(frame->image_bytes, 160u * 120u * 2u);
        // Each sample is the grey level in both bytes, so byte order shows only in the flag.
        long bright = 0, mismatched = 0;
        for (uint32_t i = 0; i < 160u * 120u; ++i) {
            const uint8_t a = frame->image[2 * i], b = frame->image[2 * i + 1];
            // A difference between the two bytes of any sample counts as a mismatch. With equal
            // bytes, grey level 240 is stored as 240, 240 and reads as 61680 in either order, so
            // the first byte is enough for the brightness check.
            mismatched += a != b;
            bright += a >= 240;
        }
        EXPECT_EQ(mismatched, 0);
        EXPECT_GT(bright, 20);
        EXPECT_EQ(frame->little_endian == DC1394_TRUE, std::string(coding) == "MONO16_LE");
        ASSERT_EQ(dc1394_capture_enqueue(camera, frame), DC1394_SUCCESS);
        // The next round configures the bus anew, so this round's camera and context are released
        // first and do not outlive the bus they were opened on.
        close();
    }
}

}  // namespace
