/*
 * Feeds camera commands to handle_cam_arg and checks where each one lands: in the simulated
 * camera's features, in the shared ServerState, or in a message to the frame thread. The fixture
 * keeps the receiving ends of the store's changes and of the message channel. A test therefore
 * calls run and then drains broadcasts() and sent(), each of which empties its queue, so a later
 * check sees only later effects. The last test exercises the expansion of file-name templates on
 * its own, with a fixed time.
 */
#include "orvale_app/cam_arg_handling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "grabline_dc1394/module.h"
#include "image_tracker/tracking_config.h"
#include "sim_fixture/sim_fixture.h"
#include "test_support.h"

namespace orvale {
namespace {

namespace ca = image_tracker::cam_arg;
using ::testing::HasSubstr;

// Feature and mode numbers as the simulated camera reports them. Exposure commands are checked
// against the shutter feature.
constexpr std::uint32_t kShutter = 423, kGain = 424;
constexpr std::uint32_t kManual = 736, kAuto = 737, kOnePush = 738;

// A sim camera opened through the real back-end, the shared state with one change listener,
// and the Msg channel's receiving end.
class CamArgHandling : public sim_fixture::SimTest {
protected:
    // The order matters: the simulated camera has to exist before the module opens it, and the
    // store before its listener. The name opened here has to agree with the vendor and number set
    // in make_sim_cam.
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_GE(sim_dc1394_add_camera(&sim_cam_), 0);
        auto m = grabline_dc1394::create_module();
        ASSERT_TRUE(m);
        module_ = std::move(m).value();
        auto cam = module_->open_camera("Orvale-7");
        ASSERT_TRUE(cam) << cam.error().to_text();
        camera_ = std::move(cam).value();

        // The gain of 0 and exposure of 100 match the simulated camera's own starting values,
        // which RefusedSettingsChangeNothing reads back from the features. The last two numbers of
        // each setting are its range, 0 to 48 and 1 to 4095.
        ServerState initial;
        initial.format_str = "movie%Y%m%d_%H%M%S.fmf";
        initial.gain = {"gain", "dB", 0, 0, 48};
        initial.exposure_time = {"exposure time", "μsec", 100, 1, 4095};
        // The edited text and the text in force start out equal, and the configuration test
        // expects them to stay equal after each step.
        initial.last_set_exp_config.buf = image_tracker::tracking_config_to_yaml({});
        initial.actual_exp_config_yaml = initial.last_set_exp_config.buf;
        // A plain pointer: camera_ keeps ownership, so the context must not be used after TearDown
        // resets it.
        ctx_.camera = camera_.get();
        ctx_.store = std::make_shared<frontdesk::Store<ServerState>>(initial);
        // The initial value is not queued as a change, so a command that does nothing leaves
        // broadcasts() empty even at the start of a test.
        changes_ = ctx_.store->listen().changes;
        auto [tx, rx] = make_msg_channel();
        ctx_.msg_tx = std::move(tx);
        msgs_ = std::move(rx);
    }
    // Release in reverse order of creation: the camera before the module that opened it, and both
    // before the simulator is taken down.
    void TearDown() override {
        camera_.reset();
        module_.reset();
        SimTest::TearDown();
    }

    static sim_dc1394_camera make_sim_cam() {
        auto c = sim_fixture::camera(7);
        c.vendor = "Orvale";
        return c;
    }

    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    void run(CamArg c) { ASSERT_TRUE(handle_cam_arg(ctx_, std::move(c))); }

    // The new values broadcast since the last call.
    std::vector<ServerState> broadcasts() {
        std::vector<ServerState> out;
        for (;;) {
            auto c = changes_.try_recv();
            if (!c) return out;
            out.push_back(c->second);
        }
    }
    // The size is tested before each recv, so recv is not called on an empty channel. Nothing else
    // sends meanwhile, as the tests call the handler on their own thread.
    std::vector<msg::Msg> sent() {
        std::vector<msg::Msg> out;
        while (msgs_.size() > 0) out.push_back(*msgs_.recv());
        return out;
    }
    // Index 0 is the one camera SetUp added.
    sim_dc1394_feature feature(std::uint32_t id) {
        sim_dc1394_feature f{};
        EXPECT_EQ(sim_dc1394_get_feature(0, id, &f), 0);
        return f;
    }
    ServerState state() { return ctx_.store->value(); }

    sim_dc1394_camera sim_cam_ = make_sim_cam();
    std::unique_ptr<grabline::CameraModule> module_;
    std::unique_ptr<grabline::Camera> camera_;
    CamArgContext ctx_;
    // Receives each change made to the store; broadcasts() drains it.
    Receiver<frontdesk::Store<ServerState>::Change> changes_;
    // The frame thread's end of the channel. Replacing it with an empty receiver imitates a frame
    // thread that has gone.
    MsgReceiver msgs_;
};

TEST_F(CamArgHandling, CameraValuesReachTheCameraAndTheState) {
    sim_fixture::LogRecorder logs("info");
    run(ca::SetGain{12.7});
    run(ca::SetExposureTime{100.7});
    run(ca::SetExposureTime{5000});  // above the range: passed on and stored as asked
    // The camera's register holds whole numbers: 12.7 reaches it as 12, while the state below
    // keeps 12.7. Both features are read after all three commands, so the shutter shows the last
    // exposure, 5000, and the earlier 100.7 is visible only in its broadcast.
    EXPECT_EQ(feature(kGain).value, 12u);
    EXPECT_EQ(feature(kShutter).value, 5000u);
    auto b = broadcasts();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].gain.current, 12.7);
    EXPECT_EQ(b[1].exposure_time.current, 100.7);
    EXPECT_EQ(b[2].exposure_time.current, 5000);
    EXPECT_TRUE(logs.contains("orvale", "handling camera command SetGain(12.7)"));
    // Camera settings go to the camera and the state; the frame thread is not told.
    EXPECT_TRUE(sent().empty());
}

// The features show what reached the camera, and the broadcasts show what was then stored. Once
// becomes the camera's one-push mode, and Off returns the feature to manual.
TEST_F(CamArgHandling, AutoModesAreReadBackFromTheCamera) {
    run(ca::SetGainAuto{grabline::AutoMode::Continuous});
    EXPECT_EQ(feature(kGain).mode, kAuto);
    run(ca::SetExposureAuto{grabline::AutoMode::Once});
    EXPECT_EQ(feature(kShutter).mode, kOnePush);
    auto b = broadcasts();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].gain_auto, grabline::AutoMode::Continuous);
    // The state shows what the camera reports after a one-push request.
    auto reported = camera_->exposure_auto();
    ASSERT_TRUE(reported);
    EXPECT_EQ(b[1].exposure_auto, *reported);
    run(ca::SetGainAuto{grabline::AutoMode::Off});
    EXPECT_EQ(feature(kGain).mode, kManual);
}

// Infinite and NaN values are refused before the camera is called, and the trigger settings fail
// without any feature being set. In every row the state must stay as it was and the log must give
// the reason.
TEST_F(CamArgHandling, RefusedSettingsChangeNothing) {
    struct Case {
        CamArg command;
        const char* record;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {ca::SetGain{nan}, "setting gain: refused the value NaN, which is not finite"},
        {ca::SetGain{-inf}, "setting gain: refused the value -inf, which is not finite"},
        {ca::SetExposureTime{inf}, "setting exposure_time: refused the value inf, which is not finite"},
        {ca::SetTriggerMode{grabline::TriggerMode::On}, "setting trigger_mode: "},
        {ca::SetTriggerSelector{grabline::TriggerSelector::AcquisitionStart}, "setting trigger_selector: "},
    };
    for (const Case& c : cases) {
        sim_fixture::LogRecorder logs("info");
        // Clears the simulator's record of calls, so that the search below finds only those made
        // by this command.
        sim_dc1394_clear_call_log();
        run(c.command);
        auto msgs = logs.messages("orvale");
        // The first record announces the command, as with any other; the second gives the reason
        // for the refusal.
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_THAT(msgs[1], ::testing::StartsWith(c.record));
        EXPECT_TRUE(broadcasts().empty());
        EXPECT_TRUE(sim_fixture::calls_starting("dc1394_feature_set").empty());
    }
    EXPECT_EQ(feature(kGain).value, 0u);
    EXPECT_EQ(feature(kShutter).value, 100u);

    // A setter that fails at the camera.
    sim_fixture::LogRecorder logs("info");
    // A gain of 3 passes the finite check, so this failure comes from the camera call itself.
    sim_dc1394_inject_failure("dc1394_feature_set_value", 1, -1);
    run(ca::SetGain{3});
    EXPECT_THAT(logs.messages("orvale").back(),
                ::testing::StartsWith("setting gain: Error(Msg(\"dc1394 error "));
    // The state is edited only after the camera has accepted the value, so viewers are not shown a
    // gain that was never set.
    EXPECT_TRUE(broadcasts().empty());
}

// Seven commands, two of them repeats, give five broadcasts. Messages follow another rule:
// SetIsSavingTracking is sent on each command, changed or not, while the other switches and texts
// here send nothing.
TEST_F(CamArgHandling, SwitchesAndTextsEditTheStateAndTellTheFrameThread) {
    run(ca::CamArgSetIsTracking{true});
    run(ca::CamArgSetIsTracking{true});
    run(ca::SetIsSavingTracking{true});
    run(ca::SetIsSavingTracking{true});
    run(ca::SetFormatStr{"take%H.fmf"});
    run(ca::SetRecordingFps{image_tracker::FrameRate::Fps5});
    run(ca::DoQuit{});
    auto b = broadcasts();
    ASSERT_EQ(b.size(), 5u);  // the repeated values change nothing
    ServerState s = state();
    EXPECT_TRUE(s.is_tracking);
    EXPECT_TRUE(s.is_saving_tracking);
    EXPECT_EQ(s.format_str, "take%H.fmf");
    EXPECT_EQ(s.recording_framerate, image_tracker::FrameRate::Fps5);
    EXPECT_TRUE(s.do_quit);
    auto m = sent();
    ASSERT_EQ(m.size(), 2u);  // SetIsSavingTracking both times
    for (auto& one : m) {
        EXPECT_TRUE(std::get<msg::SetIsSavingTracking>(one).value);
        // One change of the switch: both carry its number.
        EXPECT_EQ(std::get<msg::SetIsSavingTracking>(one).switch_number, 1u);
    }
}

// A refused text sets only the error message: both stored texts keep the last accepted one and the
// tracker gets no message. An accepted text replaces both, clears the error and is sent as a
// parsed configuration.
TEST_F(CamArgHandling, ConfigurationTextsAreCheckedBeforeTheTrackerSeesThem) {
    const std::string initial = state().actual_exp_config_yaml;
    image_tracker::TrackingConfig five;
    five.max_num_points = 9;
    const std::string good = image_tracker::tracking_config_to_yaml(five);
    struct Step {
        std::string text;
        std::optional<std::string> error;  // none: accepted
    };
    // The order tests the changeover: two refusals on the initial text, an acceptance that clears
    // the error, a refusal that must keep the accepted text, then the same text again, which must
    // clear the error once more.
    const Step steps[] = {
        {"", "EOF while parsing a value"},
        {good + "\n---\n" + good,
         "deserializing from YAML containing more than one document is not supported"},
        {good, std::nullopt},
        {"---\nalpha: 1\n", "missing field"},
        {good, std::nullopt},
    };
    // The text both state fields should hold after a step; a refused step leaves it alone.
    std::string last_accepted = initial;
    for (const Step& st : steps) {
        run(ca::CamArgSetExpConfig{st.text});
        ServerState s = state();
        auto m = sent();
        if (st.error) {
            ASSERT_TRUE(s.last_set_exp_config.error_message);
            EXPECT_THAT(*s.last_set_exp_config.error_message, HasSubstr(*st.error));
            EXPECT_TRUE(m.empty());
        } else {
            last_accepted = st.text;
            EXPECT_FALSE(s.last_set_exp_config.error_message);
            ASSERT_EQ(m.size(), 1u);  // sent even when the text is the same as before
            EXPECT_EQ(std::get<msg::SetExpConfig>(m[0]).config, five);
        }
        EXPECT_EQ(s.last_set_exp_config.buf, last_accepted);
        EXPECT_EQ(s.actual_exp_config_yaml, last_accepted);
    }
}

// The switch acts on changes only: off while off does nothing, and a second on sends no second
// start. Each real change adds one to the switch number.
TEST_F(CamArgHandling, RecordingSwitchSendsStartAndStopOnlyOnChange) {
    sim_fixture::LogRecorder logs("info");
    run(ca::SetIsRecording{false});
    EXPECT_TRUE(broadcasts().empty());
    // The handler reads the clock itself, so the exact second is unknown. Times taken before and
    // after bound it, and the name for each second between them is accepted: if the clock goes
    // from 30 to 31 seconds during the call, both names pass.
    std::time_t before = std::time(nullptr);
    run(ca::SetIsRecording{true});
    std::time_t after = std::time(nullptr);
    run(ca::SetIsRecording{true});
    auto m = sent();
    ASSERT_EQ(m.size(), 1u);
    const auto& start = std::get<msg::StartFMF>(m[0]);
    std::set<std::string> expected;
    for (std::time_t t = before; t <= after; ++t) {
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "movie%Y%m%d_%H%M%S.fmf", &tm);
        expected.insert(buf);
    }
    EXPECT_TRUE(expected.count(start.filename)) << start.filename;
    // SetUp sets no recording rate, so this is the default of ServerState.
    EXPECT_EQ(start.recording_framerate, image_tracker::FrameRate::Fps20);
    // Each change of the switch is numbered; the start carries its number, by which the frame
    // thread knows whether a failure of this recording is still the switch's latest news.
    EXPECT_EQ(start.switch_number, 1u);
    EXPECT_EQ(ctx_.store->value().recording_switches, 1u);
    EXPECT_TRUE(logs.contains("orvale", "changed recording value: do_recording=true"));
    EXPECT_EQ(broadcasts().size(), 1u);

    // The frame thread names the file once it has opened it; switching off clears the name in
    // the same change, without waiting for the frame thread to reach the stop.
    ctx_.store->modify([&](ServerState& s) { s.recording_filename = start.filename; });
    // Drops the change just made by naming the file, so that the next drain holds only the
    // switch-off.
    broadcasts();
    run(ca::SetIsRecording{false});
    m = sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<msg::StopFMF>(m[0]));
    auto off = broadcasts();
    ASSERT_EQ(off.size(), 1u);
    EXPECT_FALSE(off[0].is_recording);
    EXPECT_EQ(off[0].recording_filename, std::nullopt);
    EXPECT_EQ(off[0].recording_switches, 2u);

    // A template that cannot be expanded starts nothing and leaves the switch off.
    run(ca::SetFormatStr{"movie%"});
    // Drops the template's own change: "movie%" is accepted as a text and fails only when a
    // recording needs its name.
    broadcasts();
    run(ca::SetIsRecording{true});
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(broadcasts().empty());
    EXPECT_THAT(logs.messages("orvale").back(),
                HasSubstr("the file-name template \"movie%\" cannot be expanded"));
}

// The limit is on the template's bytes, and 4,096 is still accepted. A refused template leaves the
// stored one in place.
TEST_F(CamArgHandling, FileNameTemplateOverTheFileNameLimitIsRefused) {
    sim_fixture::LogRecorder logs("info");
    // One byte, 4,090 of filling and four for the extension make 4,095, so adding "x" reaches the
    // limit exactly.
    const std::string longest = "m" + std::string(4096 - 6, 'x') + ".fmf";
    ASSERT_EQ(longest.size(), 4095u);
    run(ca::SetFormatStr{longest + "x"});
    EXPECT_EQ(state().format_str, longest + "x");
    run(ca::SetFormatStr{std::string(1024 * 1024, 'x')});
    EXPECT_EQ(state().format_str, longest + "x") << "a template over 4,096 bytes was kept";
    EXPECT_THAT(logs.messages("orvale").back(), HasSubstr("refused a file-name template of 1048576 bytes"));
    // At 4,097 bytes this is one over the limit, the smallest template that is refused.
    run(ca::SetFormatStr{longest + "xy"});
    EXPECT_EQ(state().format_str, longest + "x");
}

// Calls handle_cam_arg directly, because run would treat the expected error as a failure. The
// error is returned to the caller and its text names the message that could not be sent.
TEST_F(CamArgHandling, AGoneFrameThreadIsFatal) {
    msgs_ = MsgReceiver();
    auto r = handle_cam_arg(ctx_, ca::SetIsSavingTracking{true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(), "send SetIsSavingTracking");
    r = handle_cam_arg(ctx_, ca::SetIsRecording{true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(), "send StartFMF");
}

// The time is a parameter, which makes the names exact. "%%" gives a single percent sign and "%Ey"
// the two-digit year, 18. An empty template, a percent sign at the end and an unknown conversion
// such as "%Q" each give no name instead of a partly expanded one.
TEST(RecordingFileName, ExpandsKnownConversionsOnly) {
    const std::tm tm = testing_support::fixed_time();
    struct Case {
        const char* format;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"movie%Y%m%d_%H%M%S.fmf", "movie20180321_142530.fmf"},
        {"dir/a%%b%Ey.fmf", "dir/a%b18.fmf"},
        {"plain.fmf", "plain.fmf"},
        {"", std::nullopt},
        {"movie%", std::nullopt},
        {"movie%Q.fmf", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recording_file_name(c.format, tm), c.name) << c.format;
    }
    // Plain text with nothing to expand is held to a length limit too.
    EXPECT_FALSE(recording_file_name(std::string(5000, 'a'), tm));
    // As written this is only 2,000 bytes, so it is the length of the expanded name that causes
    // the refusal.
    std::string long_expansion;
    for (int i = 0; i < 1000; ++i) long_expansion += "%c";  // about 24 000 bytes once expanded
    EXPECT_FALSE(recording_file_name(long_expansion, tm));
}

}  // namespace
}  // namespace orvale
