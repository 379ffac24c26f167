/*
 * Turns JSON texts into camera commands with cam_arg_from_json_text, then compares either the
 * command's printed form or the exact refusal message. Two parameterized suites hold the tables of
 * accepted and refused texts. The remaining tests cover unknown names, the debug form of an error,
 * hostile input, and float values that are built directly because JSON cannot express them all.
 */
#include "orvale_app/cam_arg_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace orvale {
namespace {

namespace ca = image_tracker::cam_arg;

// A JSON text and what the command read from it must print, which checks reader and printer
// together.
struct Accepted {
    const char* json;
    const char* debug;  // the command's printed form
};

// Adds nothing to the base class; it gives the suite its name and its parameter type.
class CamArgAccepted : public ::testing::TestWithParam<Accepted> {};

// The result is tested before it is dereferenced, as a refused text holds no command to print.
TEST_P(CamArgAccepted, ReadsTheCommandAndPrintsIt) {
    auto r = cam_arg_from_json_text(GetParam().json);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(cam_arg_debug_text(*r), GetParam().debug);
}

// A command is a map with one key, and a choice without payload may be a string or a key with
// null, so "Once" and {"Once": null} mean the same. Numbers become doubles: 12 and 12.0 both print
// 12, and -0.0 keeps its sign. 18446744073709551615 is 2^64-1, whose nearest double is 2^64; the
// shortest digits that identify it, padded with zeros, give 18446744073709552000. Text payloads
// are printed quoted, with their escapes restored.
INSTANTIATE_TEST_SUITE_P(
    EveryVariantInBothTagForms, CamArgAccepted,
    ::testing::Values(Accepted{R"({"SetExposureTime": 1234.5})", "SetExposureTime(1234.5)"},
                      Accepted{R"({"SetExposureTime": -3})", "SetExposureTime(-3)"},
                      Accepted{R"({"SetExposureAuto": "Continuous"})", "SetExposureAuto(Continuous)"},
                      Accepted{R"({"SetGain": 12})", "SetGain(12)"},
                      Accepted{R"({"SetGain": 12.0})", "SetGain(12)"},
                      Accepted{R"({"SetGain": 1e-7})", "SetGain(0.0000001)"},
                      Accepted{R"({"SetGain": 1.5e22})", "SetGain(15000000000000000000000)"},
                      Accepted{R"({"SetGain": -0.0})", "SetGain(-0)"},
                      Accepted{R"({"SetGain": 18446744073709551615})", "SetGain(18446744073709552000)"},
                      Accepted{R"({"SetGainAuto": {"Once": null}})", "SetGainAuto(Once)"},
                      Accepted{R"({"SetIsRecording": true})", "SetIsRecording(true)"},
                      Accepted{R"({"CamArgSetIsTracking": false})", "CamArgSetIsTracking(false)"},
                      Accepted{R"({"SetIsSavingTracking": true})", "SetIsSavingTracking(true)"},
                      Accepted{R"({"CamArgSetExpConfig": "---\nalpha: \"x\"\\"})",
                               R"(CamArgSetExpConfig("---\nalpha: \"x\"\\"))"},
                      Accepted{R"({"SetFormatStr": "movie%Y.fmf"})", R"(SetFormatStr("movie%Y.fmf"))"},
                      Accepted{R"({"SetRecordingFps": "Fps100"})", "SetRecordingFps(Fps100)"},
                      Accepted{R"({"SetRecordingFps": {"Fps5": null}})", "SetRecordingFps(Fps5)"},
                      Accepted{R"({"SetTriggerMode": "On"})", "SetTriggerMode(On)"},
                      Accepted{R"({"SetTriggerSelector": "FrameBurstStart"})",
                               "SetTriggerSelector(FrameBurstStart)"},
                      Accepted{R"("DoQuit")", "DoQuit"}, Accepted{R"({"DoQuit": null})", "DoQuit"}));

// A JSON text and the complete message it must be refused with; the comparison is for equality,
// not for a part of it.
struct Refused {
    const char* json;
    const char* message;
};

class CamArgRefused : public ::testing::TestWithParam<Refused> {};

// The streamed text is evaluated only when the assertion fails, which is when there is a command
// to print.
TEST_P(CamArgRefused, GivesTheReadersMessage) {
    auto r = cam_arg_from_json_text(GetParam().json);
    ASSERT_FALSE(r) << cam_arg_debug_text(*r);
    EXPECT_EQ(r.error().message, GetParam().message);
}

// The names in the order the reader lists them; adding, renaming or moving a command means
// changing this text as well.
constexpr const char* kAllNames =
    "`SetExposureTime`, `SetExposureAuto`, `SetGain`, `SetGainAuto`, `SetIsRecording`, "
    "`CamArgSetIsTracking`, `SetIsSavingTracking`, `CamArgSetExpConfig`, `SetFormatStr`, "
    "`SetRecordingFps`, `SetTriggerMode`, `SetTriggerSelector`, `DoQuit`";

// A bare "SetGain" is refused because that command needs a payload, and {"DoQuit": 1} because that
// one takes none but null. An empty map and a map with two keys get the same message. Names are
// case-sensitive, so "on" is not "On". Two choices are joined by "or", three are listed after "one
// of". In the last row the JSON escape becomes a real line break, and the message repeats it
// unescaped.
INSTANTIATE_TEST_SUITE_P(
    EachRefusalText, CamArgRefused,
    ::testing::Values(
        Refused{"null", "invalid type: null, expected string or map"},
        Refused{"true", "invalid type: boolean `true`, expected string or map"},
        Refused{"-7", "invalid type: integer `-7`, expected string or map"},
        Refused{"0.5", "invalid type: floating point `0.5`, expected string or map"},
        Refused{"[1]", "invalid type: sequence, expected string or map"},
        Refused{"{}", "invalid value: map, expected map with a single key"},
        Refused{R"({"SetGain": 1, "SetExposureTime": 2})",
                "invalid value: map, expected map with a single key"},
        Refused{R"({"DoQuit": 1})", "invalid type: integer `1`, expected unit"},
        Refused{R"({"DoQuit": {}})", "invalid type: map, expected unit"},
        Refused{R"("SetGain")", "invalid type: unit variant, expected newtype variant"},
        Refused{R"({"SetGain": "12"})", "invalid type: string \"12\", expected f64"},
        Refused{R"({"SetExposureTime": null})", "invalid type: null, expected f64"},
        Refused{R"({"SetIsRecording": 1})", "invalid type: integer `1`, expected a boolean"},
        Refused{R"({"SetFormatStr": ["a"]})", "invalid type: sequence, expected a string"},
        Refused{R"({"SetTriggerMode": "on"})", "unknown variant `on`, expected `Off` or `On`"},
        Refused{R"({"SetGainAuto": "Auto"})",
                "unknown variant `Auto`, expected one of `Off`, `Once`, `Continuous`"},
        Refused{R"({"SetRecordingFps": {"Fps5": 0}})", "invalid type: integer `0`, expected unit"},
        Refused{R"({"SetRecordingFps": {}})", "invalid value: map, expected map with a single key"},
        Refused{R"({"SetTriggerSelector": 1})", "invalid type: integer `1`, expected string or map"},
        Refused{
            R"({"SetTriggerSelector": {"Bogus": null}})",
            "unknown variant `Bogus`, expected one of `AcquisitionStart`, `FrameStart`, `FrameBurstStart`"},
        Refused{R"({"SetExposureAuto": "Continuous\n"})",
                "unknown variant `Continuous\n`, expected one of `Off`, `Once`, `Continuous`"}));

// Covers a wrong case, a bare string and an empty name; the last is still reported, as an empty
// pair of backquotes.
TEST(CamArgRefusedNames, AnUnknownNameListsAllThirteenInOrder) {
    for (const char* text : {R"({"setgain": 1})", R"("Quit")", R"({"": null})"}) {
        auto r = cam_arg_from_json_text(text);
        ASSERT_FALSE(r);
        // Parses the text a second time to find the name the message must quote: the string
        // itself, or the key of the map.
        auto name = nlohmann::json::parse(text);
        std::string key = name.is_string() ? name.get<std::string>() : name.begin().key();
        EXPECT_EQ(r.error().message, "unknown variant `" + key + "`, expected one of " + kAllNames);
    }
}

TEST(CamArgErrorForm, DebugTextHoldsMessageLineAndColumn) {
    auto r = cam_arg_from_json_text(R"({"SetGain": "12"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_debug_text(),
              R"(Error("invalid type: string \"12\", expected f64", line: 0, column: 0))");
}

// Parsing must stop at the 65th bracket, which is column 65, and not follow all 100,000, since
// unbounded nesting could exhaust the stack.
TEST(CamArgHostileText, NestingBeyondTheLimitIsRefusedWithoutReadingIt) {
    std::string deep(100000, '[');
    auto refused = cam_arg_from_json_text(deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "parse error at line 1, column 65: nesting deeper than 64 levels");
    // With 63 levels the text is read to its end and refused for its type instead of its depth.
    std::string at_limit = std::string(63, '[') + std::string(63, ']');
    auto r = cam_arg_from_json_text(at_limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid type: sequence, expected string or map");
    // A map that is never closed is refused as well; the wording is not fixed here.
    EXPECT_FALSE(cam_arg_from_json_text("{\"SetGain\": 1"));
}

// The JSON library alone skips a byte-order mark and stops reading at a NUL byte.
TEST(CamArgHostileText, WhatTheLibraryWouldLetThroughIsRefused) {
    using namespace std::string_literals;
    // The plain text is accepted, so the next two refusals are due to the added bytes alone.
    EXPECT_TRUE(cam_arg_from_json_text(R"("DoQuit")"));
    EXPECT_FALSE(cam_arg_from_json_text("\xEF\xBB\xBF\"DoQuit\""));
    // The s suffix keeps the bytes after the NUL; as a plain C string the text would end there and
    // look like a valid command.
    EXPECT_FALSE(cam_arg_from_json_text("\"DoQuit\"\0{\"SetGain\": 1}"s));
}

// The digits are written out in full whatever the size: -2.5e-8 has its point moved eight places
// and prints as -0.000000025. NaN and the infinities print as words; this matters because the
// handler logs a command before refusing such a value.
TEST(CamArgPrinted, FloatPayloadsHaveNoExponent) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {{12.0, "12"},
                          {0.1, "0.1"},
                          {1e21, "1000000000000000000000"},
                          {-2.5e-8, "-0.000000025"},
                          {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                          {std::numeric_limits<double>::infinity(), "inf"},
                          {-std::numeric_limits<double>::infinity(), "-inf"}};
    for (const Case& c : cases)
        EXPECT_EQ(cam_arg_debug_text(CamArg(ca::SetGain{c.value})), std::string("SetGain(") + c.text + ")");
}

}  // namespace
}  // namespace orvale
