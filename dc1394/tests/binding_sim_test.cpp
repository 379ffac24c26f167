// The binding over the simulated libdc1394.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "dc1394/binding.h"
#include "sim_fixture/sim_fixture.h"

namespace dc1394 {
namespace {

using sim_fixture::call_log;
using sim_fixture::calls_starting;

// Results of different types become Result<void>, so every table row below fits the one signature
// of TracedCall::op. The value is discarded, but the error is moved on whole, with its cause chain
// still there to be checked.
template <class T>
Result<void> drop_value(Result<T> r) {
    if (!r) return orvale::fail(std::move(r).error());
    return {};
}

// Gives each test a context and an open camera with guid 1234 on the simulated library. Derived
// fixtures change the camera's starting state by overriding configure.
class Binding : public sim_fixture::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        auto c = sim_fixture::camera(1234);
        // The hook has to run before the camera is added and opened, so that the binding meets the
        // changed settings from its first call.
        configure(c);
        ASSERT_EQ(sim_dc1394_add_camera(&c), 0);
        auto ctx = Dc1394Context::create();
        ASSERT_TRUE(ctx);
        context_.emplace(std::move(ctx).value());
        auto cam = Dc1394Camera::create(*context_, 1234);
        ASSERT_TRUE(cam) << cam.error().to_debug_text();
        camera_.emplace(std::move(cam).value());
        // Opening the context and camera makes library calls of its own. Clearing the log leaves
        // only what the test body does, which the checks for an empty log rely on.
        sim_dc1394_clear_call_log();
    }
    void TearDown() override {
        // The camera was created from the context, so it is released first, and both go before the
        // base fixture tears down.
        camera_.reset();
        context_.reset();
        SimTest::TearDown();
    }
    virtual void configure(sim_dc1394_camera&) {}

    // Optional because both are built in SetUp, where a failure can be asserted. Once SetUp has
    // passed, tests dereference them without checking.
    std::optional<Dc1394Context> context_;
    std::optional<Dc1394Camera> camera_;
};

// One failure case: function is the library call made to fail, op is the binding operation that
// reaches it, and context is the exact text expected on the outermost error.
struct TracedCall {
    const char* function;
    std::function<Result<void>(Dc1394Context&, Dc1394Camera&)> op;
    const char* context;
};

class TracedCallFailure : public Binding, public ::testing::WithParamInterface<TracedCall> {};

// Checks the shape of a failed call in both places it shows: the returned error, which is a
// message wrapped around the library status, and the log records written on the way.
TEST_P(TracedCallFailure, NamesTheCallAndChainsTheStatus) {
    const auto& c = GetParam();
    // The recorder must exist before the operation runs, or the records examined at the end would
    // be missed.
    sim_fixture::LogRecorder rec;
    // The status -1 is the one that error_code_name prints as DC1394_FAILURE, hence the cause text
    // expected below.
    sim_dc1394_inject_failure(c.function, 1, -1);
    auto r = c.op(*context_, *camera_);
    ASSERT_FALSE(r) << c.function;
    EXPECT_EQ(r.error().to_text(), c.context);
    EXPECT_TRUE(r.error().is<orvale::Msg>());
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->to_text(), "DC1394Error: DC1394_FAILURE");
    // The chain is exactly two deep: the message, then the status, then nothing.
    EXPECT_EQ(r.error().cause()->cause(), nullptr);
    EXPECT_EQ(r.error().to_debug_text(),
              "Error(Msg(\"" + std::string(c.context) +
                  "\"), State { next_error: Some(Error(DC1394Error(DC1394_FAILURE), State { "
                  "next_error: None, backtrace: None })), backtrace: None })");
    // The failed call is the last traced one: its "calling" record is followed by the "err" one.
    auto msgs = rec.messages("dc1394");
    auto err = std::find(msgs.begin(), msgs.end(), "  dc1394_try_chain err");
    ASSERT_NE(err, msgs.end());
    // Guards the std::prev below, which would step before the start of the list if the err record
    // came first.
    ASSERT_NE(err, msgs.begin());
    // rfind with position 0 only matches at the start, so this is a prefix test. The line number
    // after the colon is left unchecked, and edits to binding.cpp do not break it.
    EXPECT_EQ(std::prev(err)->rfind("calling dc1394_try_chain in binding.cpp:", 0), 0u) << *std::prev(err);
    // With a single err record, the one found above must belong to the injected failure.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "  dc1394_try_chain err"), 1);
}

// These rows run against a camera in a Format7 mode. An operation that makes several library calls
// gets a row for each: set_roi appears once failing at the packet size and once at the ROI itself,
// with the same arguments but a different expected message. Shutter and gain have separate rows
// because the feature is an argument of the operation. The row for dc1394_video_get_transmission
// goes through Dc1394Camera::create, since that is where the call is made.
const TracedCall format7_calls[] = {
    {"dc1394_camera_enumerate", [](auto& ctx, auto&) { return drop_value(ctx.camera_enumerate()); },
     "while enumerating cameras"},
    {"dc1394_video_get_transmission",
     [](auto& ctx, auto&) { return drop_value(Dc1394Camera::create(ctx, 1234)); },
     "while calling ffi::dc1394_video_get_transmission()"},
    {"dc1394_format7_get_image_position", [](auto&, auto& cam) { return drop_value(cam.image_position()); },
     "while calling dc1394_format7_get_image_position"},
    {"dc1394_format7_get_packet_size", [](auto&, auto& cam) { return cam.set_roi(0, 0, 320, 240); },
     "while calling dc1394_format7_get_packet_size"},
    {"dc1394_format7_set_roi", [](auto&, auto& cam) { return cam.set_roi(0, 0, 320, 240); },
     "while calling dc1394_format7_set_roi"},
    {"dc1394_format7_get_image_size", [](auto&, auto& cam) { return drop_value(cam.image_size()); },
     "while calling dc1394_format7_get_image_size"},
    {"dc1394_format7_get_max_image_size", [](auto&, auto& cam) { return drop_value(cam.max_image_size()); },
     "while calling dc1394_format7_get_max_image_size"},
    {"dc1394_format7_get_color_coding", [](auto&, auto& cam) { return drop_value(cam.color_coding()); },
     "while calling dc1394_format7_get_color_coding"},
    {"dc1394_format7_set_color_coding",
     [](auto&, auto& cam) { return cam.set_color_coding(COLOR_CODING_RAW8); },
     "while calling dc1394_format7_set_color_coding"},
    {"dc1394_format7_get_color_filter", [](auto&, auto& cam) { return drop_value(cam.color_filter()); },
     "while calling dc1394_format7_get_color_filter"},
    {"dc1394_format7_get_color_codings", [](auto&, auto& cam) { return drop_value(cam.color_codings()); },
     "while calling dc1394_format7_get_color_codings"},
    {"dc1394_video_get_mode", [](auto&, auto& cam) { return drop_value(cam.video_mode()); },
     "while getting video mode"},
    {"dc1394_video_set_mode", [](auto&, auto& cam) { return cam.set_video_mode(VIDEO_MODE_FORMAT7_0); },
     "while setting video mode"},
    {"dc1394_video_set_transmission", [](auto&, auto& cam) { return cam.set_transmission(ON); },
     "while calling ffi::dc1394_video_set_transmission()"},
    {"dc1394_feature_get_value",
     [](auto&, auto& cam) { return drop_value(cam.feature_value(FEATURE_SHUTTER)); },
     "while getting feature value"},
    {"dc1394_feature_get_value", [](auto&, auto& cam) { return drop_value(cam.feature_value(FEATURE_GAIN)); },
     "while getting feature value"},
    {"dc1394_feature_get_boundaries",
     [](auto&, auto& cam) { return drop_value(cam.feature_boundaries(FEATURE_SHUTTER)); },
     "while getting feature boundaries"},
    {"dc1394_feature_get_boundaries",
     [](auto&, auto& cam) { return drop_value(cam.feature_boundaries(FEATURE_GAIN)); },
     "while getting feature boundaries"},
    {"dc1394_feature_set_value", [](auto&, auto& cam) { return cam.set_feature_value(FEATURE_SHUTTER, 10); },
     "while setting feature value"},
    {"dc1394_feature_set_value", [](auto&, auto& cam) { return cam.set_feature_value(FEATURE_GAIN, 10); },
     "while setting feature value"},
    {"dc1394_feature_get_mode",
     [](auto&, auto& cam) { return drop_value(cam.feature_mode(FEATURE_SHUTTER)); },
     "while calling dc1394_feature_get_mode"},
    {"dc1394_feature_get_mode", [](auto&, auto& cam) { return drop_value(cam.feature_mode(FEATURE_GAIN)); },
     "while calling dc1394_feature_get_mode"},
    {"dc1394_feature_set_mode",
     [](auto&, auto& cam) { return cam.set_feature_mode(FEATURE_SHUTTER, grabline::AutoMode::Once); },
     "while calling dc1394_feature_set_mode"},
    {"dc1394_feature_set_mode",
     [](auto&, auto& cam) { return cam.set_feature_mode(FEATURE_GAIN, grabline::AutoMode::Continuous); },
     "while calling dc1394_feature_set_mode"},
    {"dc1394_feature_get_power", [](auto&, auto& cam) { return drop_value(cam.trigger_power()); },
     "while calling dc1394_feature_get_power"},
    {"dc1394_capture_setup", [](auto&, auto& cam) { return cam.capture_setup(20); },
     "while calling ffi::dc1394_capture_setup()"},
    {"dc1394_capture_stop", [](auto&, auto& cam) { return cam.capture_stop(); },
     "while calling ffi::dc1394_capture_stop()"},
    {"dc1394_capture_dequeue",
     [](auto&, auto& cam) { return drop_value(cam.capture_dequeue(CAPTURE_POLICY_POLL)); },
     "while calling ffi::dc1394_capture_dequeue()"},
};
// Every row becomes a test of its own, with a fresh fixture, so an injected failure does not have
// to be undone for the next row.
INSTANTIATE_TEST_SUITE_P(Format7, TracedCallFailure, ::testing::ValuesIn(format7_calls));

// A camera left in the fixed mode 640x480 MONO8.
class FixedModeBinding : public Binding {
protected:
    // Modes start at 64, and 69 is the sixth name in the video mode table.
    void configure(sim_dc1394_camera& c) override { c.video_mode = 69; }
};

// Uses the same row type on a fixed-mode camera, where size and coding queries go to other library
// functions than they do in Format7.
class FixedModeTracedCallFailure : public FixedModeBinding,
                                   public ::testing::WithParamInterface<TracedCall> {};

TEST_P(FixedModeTracedCallFailure, NamesTheCall) {
    const auto& c = GetParam();
    sim_dc1394_inject_failure(c.function, 1, -1);
    auto r = c.op(*context_, *camera_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(), c.context);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->to_text(), "DC1394Error: DC1394_FAILURE");
}

// Two operations share each library function here: a fixed mode has one size and one coding, so
// the current and the maximum or list queries ask the same question.
const TracedCall fixed_mode_calls[] = {
    {"dc1394_get_image_size_from_video_mode", [](auto&, auto& cam) { return drop_value(cam.image_size()); },
     "while calling dc1394_get_image_size_from_video_mode"},
    {"dc1394_get_image_size_from_video_mode",
     [](auto&, auto& cam) { return drop_value(cam.max_image_size()); },
     "while calling dc1394_get_image_size_from_video_mode"},
    {"dc1394_get_color_coding_from_video_mode",
     [](auto&, auto& cam) { return drop_value(cam.color_coding()); },
     "while calling dc1394_get_color_coding_from_video_mode"},
    {"dc1394_get_color_coding_from_video_mode",
     [](auto&, auto& cam) { return drop_value(cam.color_codings()); },
     "while calling dc1394_get_color_coding_from_video_mode"},
};
INSTANTIATE_TEST_SUITE_P(FixedMode, FixedModeTracedCallFailure, ::testing::ValuesIn(fixed_mode_calls));

// In a fixed mode the position is (0, 0) without a Format7 call, the maximum size equals the
// current size, and the coding list has a single entry. Operations that only make sense in Format7
// return an error instead.
TEST_F(FixedModeBinding, AnswersFromTheModeAndRefusesFormat7Operations) {
    auto pos = camera_->image_position();
    ASSERT_TRUE(pos);
    EXPECT_EQ(*pos, (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    EXPECT_TRUE(calls_starting("dc1394_format7").empty());
    EXPECT_EQ(*camera_->image_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
    EXPECT_EQ(*camera_->max_image_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
    EXPECT_EQ(*camera_->color_codings(), std::vector<ColorCoding>{COLOR_CODING_MONO8});

    // Separates the refusals below from the queries above, so the two final log checks speak for
    // the refused operations alone.
    sim_dc1394_clear_call_log();
    EXPECT_EQ(camera_->set_roi(0, 0, 320, 240).error().to_text(), "cannot set ROI in non-format7 mode");
    EXPECT_EQ(camera_->set_color_coding(COLOR_CODING_RAW8).error().to_text(),
              "cannot set color coding unless in format7 mode");
    EXPECT_EQ(camera_->color_filter().error().to_text(),
              "libdc1394 does not allow checking color filter unless in format7 mode");
    // The refusals are decided in the binding: no Format7 call and no video setter reaches the
    // library.
    EXPECT_TRUE(calls_starting("dc1394_format7").empty());
    EXPECT_TRUE(calls_starting("dc1394_video_set").empty());
}

// Covers calls that report success yet hand back nothing usable. The status alone is not enough
// for the binding, which must also look at the output. As there is no failing status to wrap, the
// enumeration error has no next_error.
TEST_F(Binding, SuccessWithoutAResultIsAFailure) {
    sim_dc1394_inject_failure("dc1394_camera_enumerate", 1, SIM_DC1394_SUCCESS_WITHOUT_RESULT);
    EXPECT_EQ(
        context_->camera_enumerate().error().to_debug_text(),
        "Error(Msg(\"ffi::dc1394_camera_enumerate() failed\"), State { next_error: None, backtrace: None })");
    sim_dc1394_inject_failure("dc1394_camera_new", 1, SIM_DC1394_SUCCESS_WITHOUT_RESULT);
    EXPECT_EQ(Dc1394Camera::create(*context_, 1234).error().to_text(), "ffi::dc1394_camera_new() failed");
    sim_dc1394_inject_failure("dc1394_new", 1, SIM_DC1394_SUCCESS_WITHOUT_RESULT);
    EXPECT_EQ(Dc1394Context::create().error().to_text(), "ffi::dc1394_new() failed");
    // Polling an idle capture gives success and no frame.
    ASSERT_TRUE(camera_->capture_setup(4));
    EXPECT_EQ(camera_->capture_dequeue(CAPTURE_POLICY_POLL).error().to_text(),
              "ffi::dc1394_capture_dequeue() failed");
    // An empty poll leaves the capture usable, so stopping it still succeeds.
    EXPECT_TRUE(camera_->capture_stop());
}

// Creation fails here after the camera handle has been opened. The handle must be freed on that
// path too, shown by an unchanged count of open handles and by the free being the last call
// logged.
TEST_F(Binding, CameraWhoseTransmissionCannotBeReadIsReleased) {
    // The fixture already holds a context and a camera, so the count is compared with this
    // starting value and not with zero.
    int before = sim_dc1394_open_handles();
    sim_dc1394_inject_failure("dc1394_video_get_transmission", 1, -1);
    ASSERT_FALSE(Dc1394Camera::create(*context_, 1234));
    EXPECT_EQ(sim_dc1394_open_handles(), before);
    EXPECT_EQ(call_log().back(), "dc1394_camera_free guid=1234");
}

// Converting a double outside the target's range to an integer is undefined in C++, so the value
// is limited to 0 through 4294967295 before the fraction is dropped. Thus 1e12 is sent as
// 4294967295, -5.0 and NaN as 0, and 1234.9 as 1234 without rounding up.
TEST_F(Binding, FeatureValuesAreClampedThenTruncated) {
    struct Case {
        double value;
        const char* sent;
    };
    const Case cases[] = {
        {1234.9, "1234"},
        {0.5, "0"},
        {-5.0, "0"},
        {-0.0, "0"},
        {std::numeric_limits<double>::quiet_NaN(), "0"},
        {-std::numeric_limits<double>::infinity(), "0"},
        {4294967295.7, "4294967295"},
        {1e12, "4294967295"},
        {std::numeric_limits<double>::infinity(), "4294967295"},
    };
    for (const auto& c : cases) {
        // Clearing on each pass lets the comparison demand exactly two calls, shutter (423) and
        // then gain (424).
        sim_dc1394_clear_call_log();
        (void)camera_->set_feature_value(FEATURE_SHUTTER, c.value);
        (void)camera_->set_feature_value(FEATURE_GAIN, c.value);
        EXPECT_EQ(calls_starting("dc1394_feature_set_value"),
                  (std::vector<std::string>{
                      "dc1394_feature_set_value guid=1234 feature=423 value=" + std::string(c.sent),
                      "dc1394_feature_set_value guid=1234 feature=424 value=" + std::string(c.sent)}))
            << c.value;
    }
    // The fraction is lost on the way to the camera, so reading back gives 1234.0 and not the
    // value that was set.
    ASSERT_TRUE(camera_->set_feature_value(FEATURE_SHUTTER, 1234.9));
    EXPECT_EQ(*camera_->feature_value(FEATURE_SHUTTER), 1234.0);
}

TEST_F(Binding, FeatureModesMapBothWays) {
    using grabline::AutoMode;
    // Spelling out std::pair in the first entry fixes the element type, which lets the others be
    // plain braces. The numbers do not follow the usual off, once, continuous order: 737 is
    // Continuous and 738 is Once.
    for (auto [mode, value] :
         {std::pair{AutoMode::Off, 736}, {AutoMode::Continuous, 737}, {AutoMode::Once, 738}}) {
        sim_dc1394_clear_call_log();
        ASSERT_TRUE(camera_->set_feature_mode(FEATURE_SHUTTER, mode));
        ASSERT_TRUE(camera_->set_feature_mode(FEATURE_GAIN, mode));
        EXPECT_EQ(calls_starting("dc1394_feature_set_mode"),
                  (std::vector<std::string>{
                      "dc1394_feature_set_mode guid=1234 feature=423 mode=" + std::to_string(value),
                      "dc1394_feature_set_mode guid=1234 feature=424 mode=" + std::to_string(value)}));
        // Reading the mode back proves the reverse mapping, since the log above only shows the
        // number that was sent.
        EXPECT_EQ(*camera_->feature_mode(FEATURE_SHUTTER), mode);
        EXPECT_EQ(*camera_->feature_mode(FEATURE_GAIN), mode);
    }
}

TEST_F(Binding, RoiValuesBeyondTheSignedRangeAreRefused) {
    // 2147483648 is the first value too large for a signed 32-bit integer, and 4294967295 the
    // largest an unsigned one holds.
    for (std::uint32_t big : {2147483648u, 4294967295u}) {
        sim_dc1394_clear_call_log();
        // Each pass spoils one of the four fields and keeps the rest valid, so every field is
        // shown to be checked by itself.
        for (int field = 0; field < 4; ++field) {
            std::uint32_t v[4] = {0, 0, 320, 240};
            v[field] = big;
            auto r = camera_->set_roi(v[0], v[1], v[2], v[3]);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_text(), "ROI value out of range: " + std::to_string(big));
        }
        // All fields are checked before the first library call, so a refused ROI does not even ask
        // for a packet size.
        EXPECT_TRUE(call_log().empty());
    }
    ASSERT_TRUE(camera_->set_roi(16, 8, 320, 240));
    auto set = calls_starting("dc1394_format7_set_roi");
    ASSERT_EQ(set.size(), 1u);
    // The packet size is computed along the way and not pinned by this test, so the text is
    // compared on either side of it. Mode 88 is FORMAT7_0 and coding 352 is MONO8.
    EXPECT_EQ(set[0].rfind("dc1394_format7_set_roi guid=1234 mode=88 coding=352 packet=", 0), 0u) << set[0];
    EXPECT_TRUE(set[0].ends_with(" left=16 top=8 width=320 height=240")) << set[0];
}

// Both setters return an error, while the selector getter answers FrameStart. None of the three
// touches the library, as the empty log shows.
TEST_F(Binding, TriggerOperationsThatAreNotOffered) {
    EXPECT_EQ(camera_->set_trigger_mode(grabline::TriggerMode::On).error().to_text(), "not yet implemented");
    EXPECT_EQ(camera_->set_trigger_selector(grabline::TriggerSelector::AcquisitionStart).error().to_text(),
              "not yet implemented");
    EXPECT_EQ(*camera_->trigger_selector(), grabline::TriggerSelector::FrameStart);
    EXPECT_TRUE(call_log().empty());
}

// Follows one frame from queue to failed return. The error must reach the caller of release and
// the log, and the frame must not be handed back a second time.
TEST_F(Binding, RefusedEnqueueIsLoggedAndReturned) {
    ASSERT_TRUE(camera_->capture_setup(4));
    ASSERT_TRUE(camera_->set_transmission(ON));
    // The simulator gives the byte count for the current mode, and the fill value 7 lets the
    // dequeued image be recognised.
    std::vector<std::uint8_t> image(sim_dc1394_frame_bytes(0), 7);
    // The frame is queued before the waiting dequeue below, so that call has something to return.
    ASSERT_EQ(sim_dc1394_push_frame(0, image.data(), image.size()), SIM_DC1394_FRAME_QUEUED);
    sim_fixture::LogRecorder rec;
    {
        auto frame = camera_->capture_dequeue(CAPTURE_POLICY_WAIT);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->image()[0], 7);
        EXPECT_EQ(frame->size(), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
        // Injected only after the dequeue, so the failure lands on the return of this frame.
        sim_dc1394_inject_failure("dc1394_capture_enqueue", 1, -1);
        auto r = frame->release();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_text(), "while calling ffi::dc1394_capture_enqueue()");
        // A failed attempt still counts as the release: the second call succeeds without trying
        // the library again.
        EXPECT_TRUE(frame->release());  // released once only
    }
    EXPECT_TRUE(rec.contains("dc1394", "  dc1394_capture_enqueue err"));
    EXPECT_TRUE(rec.contains("dc1394", "dc1394_capture_enqueue err DC1394_FAILURE"));
    // Counted after the block has ended, so it also shows that destroying the frame does not
    // enqueue it again.
    EXPECT_EQ(calls_starting("dc1394_capture_enqueue").size(), 1u);
    EXPECT_TRUE(camera_->set_transmission(OFF));
    EXPECT_TRUE(camera_->capture_stop());
}

class TextsBinding : public Binding {
protected:
    void configure(sim_dc1394_camera& c) override {
        c.vendor = nullptr;
        // The byte 0xff cannot occur in valid UTF-8. The space after it also ends the hex escape.
        c.model = "bad \xff model";
    }
};

// A null vendor reads as an empty string and is no error, while undecodable bytes are reported as
// a Utf8Error at the top level, with no message wrapped around it and no cause beneath.
TEST_F(TextsBinding, MissingTextIsEmptyAndInvalidUtf8IsAnError) {
    EXPECT_EQ(*camera_->vendor(), "");
    auto model = camera_->model();
    ASSERT_FALSE(model);
    EXPECT_TRUE(model.error().is<orvale::Utf8Error>());
    EXPECT_EQ(model.error().cause(), nullptr);
}

}  // namespace
}  // namespace dc1394
