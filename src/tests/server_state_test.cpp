/*
 * Pins down the JSON text that serialize_server_state() makes and the meaning of equality between
 * two states. The tests start from initial_state(), change the fields they are about and look at
 * the resulting text, one of them comparing it whole and the others searching it for a key with
 * its value. The equality tests compare a state with its clone(), where zeros of either sign are
 * equal and a NaN makes even an unchanged copy differ.
 */
#include "orvale_app/server_state.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace orvale {
namespace {

ServerState initial_state() {
    // Fields not set here keep the defaults of ServerState, which the full text below also checks:
    // not recording, no file name, Fps20 and a measured rate of 0.0.
    ServerState s;
    s.format_str = "movie%Y%m%d_%H%M%S.fmf";
    s.camera_name = "Sim-Cam-1";
    s.gain_auto = grabline::AutoMode::Continuous;
    s.gain = RangedValue{"gain", "dB", 12.0, 0.0, 24.0};
    s.exposure_auto = grabline::AutoMode::Off;
    s.exposure_time = RangedValue{"exposure time", "\u03bcsec", 5000.0, 10.5, 1e6};
    s.trigger_mode = grabline::TriggerMode::Off;
    s.trigger_selector = grabline::TriggerSelector::FrameStart;
    s.image_width = 640;
    s.image_height = 480;
    s.last_set_exp_config.buf = "a: 1\n";
    s.actual_exp_config_yaml = "a: 1\n";
    return s;
}

TEST(SerializeServerState, WritesTheWholeRecordCompactlyInDeclaredOrder) {
    // Compared as one string, so a changed order, an added space or a missing field fails. In the
    // raw pieces \n is a backslash and an n, as JSON writes it. The unit needs an ordinary
    // literal, because \xce\xbc must become the two UTF-8 bytes of the Greek letter.
    const std::string expected =
        R"({"frontdesk":{"is_recording":false,"format_str":"movie%Y%m%d_%H%M%S.fmf","camera_name":"Sim-Cam-1",)"
        R"("recording_filename":null,"recording_framerate":"Fps20","gain_auto":"Continuous",)"
        R"("gain":{"name":"gain","unit":"dB","current":12.0,"min":0.0,"max":24.0},"exposure_auto":"Off",)"
        "\"exposure_time\":{\"name\":\"exposure "
        "time\",\"unit\":\"\xce\xbcsec\",\"current\":5000.0,\"min\":10.5,"
        R"("max":1000000.0},"trigger_mode":"Off","trigger_selector":"FrameStart","image_width":640,)"
        R"("image_height":480,"is_tracking":false,"do_quit":false,"measured_fps":0.0,"is_saving_tracking":false,)"
        R"("last_set_exp_config":{"buf":"a: 1\n","error_message":null},"actual_exp_config_yaml":"a: 1\n"}})";
    EXPECT_EQ(serialize_server_state(initial_state()), expected);
}

TEST(SerializeServerState, WritesEnumerationsOptionalTextsAndSwitchesByValue) {
    ServerState s = initial_state();
    s.is_recording = true;
    s.recording_filename = "movie.fmf";
    s.recording_framerate = FrameRate::Fps100;
    s.gain_auto = grabline::AutoMode::Once;
    s.trigger_mode = grabline::TriggerMode::On;
    s.trigger_selector = grabline::TriggerSelector::FrameBurstStart;
    s.do_quit = true;
    s.last_set_exp_config.error_message = "bad key";
    const std::string text = serialize_server_state(s);
    // Each part holds the key too, so a value written under another field does not count as found.
    for (const char* part :
         {R"("is_recording":true)", R"("recording_filename":"movie.fmf")",
          R"("recording_framerate":"Fps100")", R"("gain_auto":"Once")", R"("trigger_mode":"On")",
          R"("trigger_selector":"FrameBurstStart")", R"("do_quit":true)", R"("error_message":"bad key")"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }
}

struct NumberCase {
    double value;
    const char* text;
};

class RangedNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(RangedNumber, IsWrittenInItsShortestLayout) {
    ServerState s = initial_state();
    s.gain.current = GetParam().value;
    const std::string text = serialize_server_state(s);
    // The unit in front picks the gain, as the exposure time has another unit, and the comma
    // behind ends the number: "0.5" does not match a text that goes on as "0.55".
    const std::string want = std::string(R"("unit":"dB","current":)") + GetParam().text + ",";
    EXPECT_NE(text.find(want), std::string::npos) << text;
}

// Whole numbers keep a ".0" and negative zero its sign. Large values are written out at 1e20 and
// switch to an exponent at 1e21. JSON has no NaN or infinity, so these become null.
INSTANTIATE_TEST_SUITE_P(Layouts, RangedNumber,
                         ::testing::Values(NumberCase{12.0, "12.0"}, NumberCase{0.0, "0.0"},
                                           NumberCase{-0.0, "-0.0"}, NumberCase{0.5, "0.5"},
                                           NumberCase{1e-7, "1e-7"}, NumberCase{1e21, "1e21"},
                                           NumberCase{1e20, "100000000000000000000.0"},
                                           NumberCase{-12.34, "-12.34"}, NumberCase{std::nan(""), "null"},
                                           NumberCase{-std::numeric_limits<double>::infinity(), "null"}));

TEST(SerializeServerState, WritesMeasuredFpsInSinglePrecisionAndNonFiniteAsNull) {
    struct Case {
        float fps;
        const char* text;
    };
    // 29.97f widened to double is about 29.9699993, so the short text comes out only if the number
    // is formatted as a float.
    for (const Case& c : {Case{29.97f, "29.97"}, Case{std::nanf(""), "null"},
                          Case{std::numeric_limits<float>::infinity(), "null"}, Case{100.0f, "100.0"}}) {
        ServerState s = initial_state();
        s.measured_fps = c.fps;
        const std::string text = serialize_server_state(s);
        EXPECT_NE(text.find(std::string(R"("measured_fps":)") + c.text + ","), std::string::npos) << text;
    }
}

TEST(SerializeServerState, EscapesTextsButKeepsNonAsciiAndTheStateOnOneLine) {
    ServerState s = initial_state();
    s.format_str = "a\"b\\c\nd\te\x01/\x7f";
    s.actual_exp_config_yaml = "x: 1\r\ny: 2\n";
    const std::string text = serialize_server_state(s);
    // The literal is split because 0x7f is expected as a raw byte, which a raw string cannot
    // spell.
    EXPECT_NE(text.find(R"("format_str":"a\"b\\c\nd\te\u0001/)"
                        "\x7f\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("actual_exp_config_yaml":"x: 1\r\ny: 2\n")"), std::string::npos);
    // Line breaks inside the texts appear as escapes, so the whole state stays on one line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(ServerStateEquality, FloatsCompareNumerically) {
    ServerState a = initial_state();
    ServerState b = a.clone();
    // The bits of b now differ from those of a, so a bytewise comparison would call them unequal.
    b.gain.min = -0.0;
    b.measured_fps = -0.0f;
    EXPECT_EQ(a, b) << "negative zero equals zero";

    ServerState nan_fps = initial_state();
    nan_fps.measured_fps = std::nanf("");
    // NaN is unequal to itself, so a state holding one differs from its own copy.
    EXPECT_NE(nan_fps, nan_fps.clone()) << "a NaN makes every edit a change";

    ServerState nan_gain = initial_state();
    // Puts the NaN in a limit of a RangedValue, to show that the comparison reaches into its
    // members.
    nan_gain.exposure_time.max = std::nan("");
    EXPECT_NE(nan_gain, nan_gain.clone());
}

}  // namespace
}  // namespace orvale
