/*
 * Checks how the coordinator client reads and writes JSON, XML-RPC and TCPROS bytes, with no ROS
 * master or coordinator running. The earlier tests call the parsers and encoders directly and
 * compare the value, the channel messages or the error text that comes out. The later ones run
 * ServiceClient over a real loopback socket against RawPeer, a thread that sends a prepared answer
 * whatever the request contains. Errors are largely matched by part of their text, so rewording
 * one in the client means changing the rows here.
 */
#include "ros/coordinator_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <loopback/listen.h>
#include <orvale/log.h>
#include <orvale/unique_fd.h>

#include "log_recorder.h"
#include "ros/limited_json.h"
#include "ros/wire.h"

namespace image_tracker::roslink {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// nested(2) gives "[[0]]". The depth counts only these brackets, so an array or object put around
// the result adds one level. An inner text that is not JSON places a fault at the very bottom.
std::string nested(int depth, const std::string& inner = "0") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// ---------------------------------------------------------------------------------------------
// The realtime destination.

struct AddressCase {
    const char* name;
    std::string reply;
    std::string address;  // expected address text, empty when refused
    std::string error;    // part of the JsonError text
};

// An empty address marks a row as a refusal, and only then is the error text looked at.
class ListenAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddress, ReadsTheDestinationOrRefusesIt) {
    const auto& c = GetParam();
    auto r = read_listen_address(c.reply);
    if (c.address.empty()) {
        // The streamed text is evaluated only when the assertion fails, that is when r does hold
        // an address, so reading *r is valid here. The same reasoning allows r.error() in the
        // other branch.
        ASSERT_FALSE(r) << realtime_address_text(*r);
        EXPECT_TRUE(r.error().is<kind::JsonError>());
        EXPECT_THAT(r.error().to_text(), HasSubstr(c.error));
    } else {
        ASSERT_TRUE(r) << r.error().to_text();
        EXPECT_EQ(realtime_address_text(*r), c.address);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ListenAddress,
    ::testing::Values(
        AddressCase{"UnixPath", R"({"filename": "/tmp/brisca.sock"})", "file:///tmp/brisca.sock", ""},
        AddressCase{"UdpIPv4", R"({"host": "192.168.1.5", "port": 30000})", "192.168.1.5:30000", ""},
        AddressCase{"UdpIPv6", R"({"host": "::1", "port": 30000})", "::1:30000", ""},
        AddressCase{"UdpIPv6Bracketed", R"({"host": "[::1]", "port": 1})", "[::1]:1", ""},
        AddressCase{"AbstractName", R"({"filename": "\u0000brisca"})", std::string("file://\0brisca", 14),
                    ""},
        AddressCase{"UnixWinsOverHostAndPort", R"({"host": "h", "port": 1, "filename": "/f"})", "file:///f",
                    ""},
        AddressCase{"OtherKeysPassedOver", R"({"x": {"y": [1, null]}, "filename": "/f"})", "file:///f", ""},
        AddressCase{"FilenameNotAString", R"({"filename": 3, "host": "10.0.0.2", "port": 8811})",
                    "10.0.0.2:8811", ""},
        AddressCase{"ArrayOfPath", R"(["/tmp/a"])", "file:///tmp/a", ""},
        AddressCase{"ArrayOfHostAndPort", R"(["10.0.0.2", 8811])", "10.0.0.2:8811", ""},
        AddressCase{"SurroundingWhiteSpace", " \t\r\n{\"filename\": \"/f\"}\n ", "file:///f", ""},
        AddressCase{"LargestPort", R"({"host": "h", "port": 4294967295})", "h:4294967295", ""},
        AddressCase{"EmptyHostPassesThrough", R"({"host": "", "port": 0})", ":0", ""},
        AddressCase{"RepeatedFilename", R"({"filename": "/a", "filename": "/b"})", "",
                    "missing field `host`"},
        AddressCase{"RepeatedFilenameWithUdp",
                    R"({"filename": "/a", "filename": "/b", "host": "h", "port": 2})", "h:2", ""},
        AddressCase{"RepeatedHost", R"({"host": "a", "host": "b", "port": 2})", "", "duplicate field `host`"},
        AddressCase{"HostAlone", R"({"host": "192.168.1.5"})", "", "missing field `port`"},
        AddressCase{"NegativePort", R"({"host": "h", "port": -1})", "", "expected u32"},
        AddressCase{"PortTooLarge", R"({"host": "h", "port": 4294967296})", "", "expected u32"},
        AddressCase{"PortWithFraction", R"({"host": "h", "port": 80.0})", "", "floating point"},
        AddressCase{"PortAsText", R"({"host": "h", "port": "80"})", "", "expected u32"},
        AddressCase{"ArrayTooLong", R"(["h", 1, 2])", "", "invalid length 3"},
        AddressCase{"Null", "null", "", "expected struct AddrInfoIP"},
        AddressCase{"SecondValue", R"({"filename": "/a"} {"filename": "/b"})", "", "end of input"},
        AddressCase{"NotJson", "{filename}", "", "parse error"}, AddressCase{"Empty", "", "", "parse error"},
        AddressCase{"InvalidUtf8", "{\"filename\": \"\xff\"}", "", "parse error"},
        AddressCase{"DeepNesting", R"({"x": )" + nested(64) + R"(, "filename": "/f"})", "",
                    "nested deeper than 64"},
        AddressCase{"NestingAtTheLimit", R"({"x": )" + nested(63) + R"(, "filename": "/f"})", "file:///f",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LimitedJson, RefusesNestingBeyondTheLimitWithoutRecursing) {
    EXPECT_TRUE(read_json_limited(nested(64)));
    auto deep = read_json_limited(nested(65));
    ASSERT_FALSE(deep);
    EXPECT_THAT(deep.error().to_text(), HasSubstr("nested deeper than 64"));
    // Far deeper than any stack could recurse through.
    std::string huge = std::string(1'000'000, '[');
    // The text is never closed, so it would be refused as malformed in any case. What matters is
    // that the call returns at all instead of exhausting the stack, hence no check of the error's
    // text.
    EXPECT_FALSE(read_json_limited(huge));
    // Objects must count towards the depth as arrays do; this opens 100,000 of them inside one
    // another.
    std::string objects;
    for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
    EXPECT_FALSE(read_json_limited(objects));
}

// Of a fault and too deep a nesting, the one met first reading front to back is reported.
TEST(LimitedJson, ReportsTheFirstFaultInTheText) {
    struct Case {
        std::string text;
        const char* error;
    };
    // In the first, second and last rows the syntax fault stands before the deep part and is
    // reported. In the third and fourth the 65th bracket comes before the bad token, so the depth
    // is reported. A depth check run separately over the whole text would get some of these rows
    // wrong.
    const Case cases[] = {
        {"[x, " + nested(64) + "]", "syntax error while parsing value - invalid literal; last read: '[x'"},
        {R"({"a" )" + nested(64) + "}", "syntax error while parsing object separator"},
        {"[" + nested(64, "x") + "]", "JSON nested deeper than 64 levels"},
        {"[" + std::string(64, '[') + "\"\\q\"", "JSON nested deeper than 64 levels"},
        {"[\"\\q\", " + nested(64) + "]", "syntax error while parsing value - invalid string"},
    };
    for (const auto& c : cases) {
        auto r = read_json_limited(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_THAT(r.error().to_text(), HasSubstr(c.error)) << c.text;
    }
}

// ---------------------------------------------------------------------------------------------
// Command polling.

std::string message_text(const FromRosMessage& m) {
    // Turns a message into text so that expected sequences can be written as plain strings. The
    // decay strips const and reference from the visited type, without which no is_same test would
    // match. An alternative not listed here becomes "other" and shows up as a mismatch.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, from_ros::GetImage>)
                return "GetImage";
            else if constexpr (std::is_same_v<T, from_ros::TakeBackground>)
                return "TakeBackground";
            else if constexpr (std::is_same_v<T, from_ros::SetCollectingBackground>)
                return std::string("SetCollectingBackground(") + (v.value ? "true" : "false") + ")";
            else if constexpr (std::is_same_v<T, from_ros::SetExpectedTriggerFramerate>) {
                // A stream prints 100 as "100" and 99.5 as "99.5", where std::to_string would add
                // six decimals and the expected texts would not match.
                std::ostringstream s;
                s << "SetExpectedTriggerFramerate(" << v.value << ")";
                return s.str();
            } else if constexpr (std::is_same_v<T, from_ros::Quit>)
                return "Quit";
            else
                return "other";
        },
        m);
}

// The log lines while it lives, with the ROS side's every line.
struct LogCapture : tracker_test::LogRecorder {
    LogCapture() : LogRecorder("info,image_tracker::ros=trace") {}
};

// sent and error_kind are independent: a reply can fail after some of its commands have already
// gone out.
struct CommandCase {
    const char* name;
    std::string reply;
    std::vector<std::string> sent;
    std::string error_kind;  // empty: success
    std::string log;         // part of the log, empty: nothing logged
};

class Commands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Commands, SendsMessagesInTheirFixedOrder) {
    const auto& c = GetParam();
    LogCapture logs;
    // Both ends are used on this one thread, so the channel has to take every message before any
    // is read. An unbounded one does so without blocking.
    auto [tx, rx] = orvale::make_unbounded_channel<FromRosMessage>();
    auto r = apply_commands(c.reply, "cam_a", tx);
    // Drained before the result is looked at, because messages sent ahead of a failure count as
    // well.
    std::vector<std::string> sent;
    while (auto m = rx.try_recv()) sent.push_back(message_text(*m));
    EXPECT_EQ(sent, c.sent);
    if (c.error_kind.empty()) {
        EXPECT_TRUE(r) << r.error().to_text();
    } else {
        ASSERT_FALSE(r);
        // The debug text is used because it contains the name of the error's kind.
        EXPECT_THAT(r.error().to_debug_text(), HasSubstr(c.error_kind));
    }
    if (c.log.empty()) {
        // The recorder takes the ROS side down to trace level, so an empty text means that even a
        // trace line would be noticed.
        EXPECT_EQ(logs.text(), "");
    } else {
        EXPECT_THAT(logs.text(), HasSubstr(c.log));
    }
}

// Messages follow a fixed order and not the order of the keys in the reply: get_im, take_bg, the
// members of set, quit. Commands ahead of a faulty one stay sent, as
// SecondMemberFailsAfterFirstSent shows. Unknown commands and set members are logged and still
// count as success, with the keys sorted, so "gain", "a" is logged as "a", "gain". A repeated key
// takes its last value here, unlike in the listen address.
INSTANTIATE_TEST_SUITE_P(
    Replies, Commands,
    ::testing::Values(
        CommandCase{"Empty", "{}", {}, "", ""},
        CommandCase{"ImageAndBackgroundInFixedOrder",
                    R"({"take_bg": null, "get_im": null})",
                    {"GetImage", "TakeBackground"},
                    "",
                    ""},
        CommandCase{
            "AllInFixedOrder",
            R"({"quit": true, "set": {"collecting_background": false, "expected_trigger_framerate": 99.5},
                        "take_bg": null, "get_im": null})",
            {"GetImage", "TakeBackground", "SetExpectedTriggerFramerate(99.5)",
             "SetCollectingBackground(false)", "Quit"},
            "",
            ""},
        CommandCase{"QuitFalse", R"({"quit": false})", {}, "", ""},
        CommandCase{"QuitTrue", R"({"quit": true})", {"Quit"}, "", ""},
        CommandCase{"QuitNotBool", R"({"quit": 1})", {}, "ExpectedBool", ""},
        CommandCase{"SecondMemberFailsAfterFirstSent",
                    R"({"get_im": null, "take_bg": 0})",
                    {"GetImage"},
                    "ExpectedNull",
                    ""},
        CommandCase{"FramerateInteger",
                    R"({"set": {"expected_trigger_framerate": 100}})",
                    {"SetExpectedTriggerFramerate(100)"},
                    "",
                    ""},
        CommandCase{
            "FramerateText", R"({"set": {"expected_trigger_framerate": "100"}})", {}, "JsonError", ""},
        CommandCase{"CollectingNotBool", R"({"set": {"collecting_background": 1}})", {}, "JsonError", ""},
        CommandCase{"ColorFilterIgnored",
                    R"({"set": {"color_filter": true}})",
                    {},
                    "",
                    "ignoring: cam_a color_filter: true"},
        CommandCase{"ColorFilterNotBool", R"({"set": {"color_filter": null}})", {}, "JsonError", ""},
        CommandCase{"UnknownSetMember",
                    R"({"set": {"exposure": 5}})",
                    {},
                    "",
                    "unimplemented: cam_a handle set_obj: {\"exposure\": 5}"},
        CommandCase{"UnknownCommand",
                    R"({"gain": 3, "a": [1]})",
                    {},
                    "",
                    "unimplemented: cam_a handle cmd_object: {\"a\": [1], \"gain\": 3}"},
        CommandCase{"RepeatedKeyTakesLastValue", R"({"quit": false, "quit": true})", {"Quit"}, "", ""},
        CommandCase{"SetNotObject", R"({"set": 5})", {}, "ExpectedObject", ""},
        CommandCase{"ArrayReply", "[]", {}, "ExpectedObject", ""},
        CommandCase{"TrailingCharacter", "{} x", {}, "JsonError", ""},
        CommandCase{"TrailingWhiteSpace", "{} \t\r\n", {}, "", ""},
        CommandCase{"DeepNesting", R"({"gain": )" + nested(70) + "}", {}, "JsonError", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Commands, TrackerGoneIsSendError) {
    auto [tx, rx] = orvale::make_unbounded_channel<FromRosMessage>();
    // Destroys the receiving end before the call. The send must then come back as an error, so
    // that the caller learns that the tracker has gone.
    rx.reset();
    auto r = apply_commands(R"({"get_im": null})", "cam_a", tx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(), "RosClientError: 'SendError(..)'");
}

// ---------------------------------------------------------------------------------------------
// Request layouts and values.

TEST(RequestValues, RegisterCameraJson) {
    // Width and height are multiplied by the binning: 1280 x 1024 with 2 gives 2560 x 2048. No
    // value and 1 give the same text. 0 is not treated as absent but multiplied like the others.
    // The texts are compared whole, so the order of the keys and the ".0" of the frame rate are
    // fixed too.
    EXPECT_EQ(register_camera_json(640, 480, std::nullopt),
              R"({"expected_trigger_framerate":100.0,"width":640,"height":480})");
    EXPECT_EQ(register_camera_json(640, 480, 1),
              R"({"expected_trigger_framerate":100.0,"width":640,"height":480})");
    EXPECT_EQ(register_camera_json(1280, 1024, 2),
              R"({"expected_trigger_framerate":100.0,"width":2560,"height":2048})");
    EXPECT_EQ(register_camera_json(640, 480, 0),
              R"({"expected_trigger_framerate":100.0,"width":0,"height":0})");
}

TEST(RequestValues, LogMessageTimeIsFloat32) {
    using std::chrono::system_clock;
    // Seconds plus nanoseconds give a nanosecond duration, which the system clock's own duration
    // may be too coarse to accept without an explicit cast.
    auto at = [](std::int64_t secs, std::int64_t nsec) {
        return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
            std::chrono::seconds(secs) + std::chrono::nanoseconds(nsec)));
    };
    // A float32 has 24 significant bits, so between 2^30 and 2^31 neighbouring values are 128
    // apart. 1,700,000,000 is a multiple of 128 and is kept exactly.
    EXPECT_EQ(log_message_time(at(1'700'000'000, 0)), 1'700'000'000.0f);
    // Just below the midpoint at 64 s, so it rounds down.
    EXPECT_EQ(log_message_time(at(1'700'000'063, 900'000'000)), 1'700'000'000.0f);
    // Just above the midpoint, so it rounds up. The fraction matters: exactly 64 s would be a tie,
    // which goes to the even neighbour, 1,700,000,000. The row would fail if the nanoseconds were
    // dropped.
    EXPECT_EQ(log_message_time(at(1'700'000'064, 100'000'000)), 1'700'000'128.0f);
}

TEST(RequestValues, ImageSerialisation) {
    RosImage im;
    im.height = 2;
    im.width = 3;
    im.encoding = "mono8";
    // Three one-byte pixels per row, so two rows make the six data bytes below.
    im.step = 3;
    im.data = {1, 2, 3, 4, 5, 6};
    std::vector<std::uint8_t> out{0xaa};  // appended, not replaced
    encode_ros_image(im, out);
    // Strings and the data array each have a 4-byte length in front, lowest byte first. An empty
    // frame_id is therefore still four zero bytes, and is_bigendian takes a single one.
    const std::vector<std::uint8_t> expected{0xaa, 0, 0, 0, 0,   0,   0,   0,   0,   0,
                                             0,    0, 0, 0, 0,   0,   0,              // seq, stamp, frame_id
                                             2,    0, 0, 0, 3,   0,   0,   0,         // height, width
                                             5,    0, 0, 0, 'm', 'o', 'n', 'o', '8',  // encoding
                                             0,    3, 0, 0, 0,                        // is_bigendian, step
                                             6,    0, 0, 0, 1,   2,   3,   4,   5,   6};
    EXPECT_EQ(out, expected);
    // Without the byte that was there before: 16 for seq, stamp and frame_id, 8 for height and
    // width, 9 for encoding, 1 for is_bigendian, 4 for step, and 4 + 6 for the data.
    EXPECT_EQ(out.size() - 1, 48u);
}

// ---------------------------------------------------------------------------------------------
// Peer bytes.

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ConnectionHeader, RoundTripAndMalformedFields) {
    // The last two fields are the awkward ones: an empty value must survive, and a value
    // containing '=' must be split at the first one only, giving "eq" and "a=b".
    HeaderFields f{{"callerid", "/n"}, {"md5sum", "ab"}, {"empty", ""}, {"eq", "a=b"}};
    auto enc = encode_connection_header(f);
    // The encoder puts the total length in the first four bytes, while the parser expects the
    // fields alone, so those bytes are skipped.
    auto dec = parse_connection_header(std::span(enc).subspan(4));
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, f);

    struct Case {
        // A std::string built with an explicit length, since the bytes contain NULs at which a
        // plain literal would end. The rows are a field of 5 bytes with 3 present, a length of
        // only 3 bytes, a field with no '=', and the largest possible length with nothing after
        // it.
        std::string bytes;
        const char* error;
    } cases[] = {
        {std::string("\x05\0\0\0a=b", 7), "runs past"},
        {std::string("\x03\0\0", 3), "cut short"},
        {std::string("\x03\0\0\0abc", 7), "without '='"},
        {std::string("\xff\xff\xff\xff", 4), "runs past"},
    };
    for (const auto& c : cases) {
        auto r = parse_connection_header(bytes(c.bytes));
        ASSERT_FALSE(r) << c.error;
        EXPECT_TRUE(r.error().is<kind::WireError>());
        EXPECT_THAT(r.error().to_text(), HasSubstr(c.error));
    }
}

// The reply has no Content-Length header, so the parser must take everything after the blank line
// as the body.
std::string http_reply(const std::string& xml) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + xml;
}

TEST(LookupReply, ReadsTheMastersFlatReplyOnly) {
    // The reply as an array of three values, code, status text and URI, with an XML declaration
    // and line breaks between the tags, which must not disturb the reading.
    auto ok = parse_lookup_reply(
        http_reply("<?xml "
                   "version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value><array><data>\n<value><int>"
                   "1</int></value>\n"
                   "<value><string>rosrpc URI: [rosrpc://127.0.0.1:4000]</string></value>\n"
                   "<value><string>rosrpc://127.0.0.1:4000</string></value>\n</data></array></value>\n</"
                   "param>\n</params>\n"
                   "</methodResponse>\n"));
    ASSERT_TRUE(ok) << ok.error().to_text();
    EXPECT_EQ(ok->code, 1);
    EXPECT_EQ(ok->uri, "rosrpc://127.0.0.1:4000");

    // The other spellings a reply may use: i4 for int, text without a type tag, an empty element
    // for the empty string, and escapes. &#65; and &#x42; are A and B in decimal and hexadecimal,
    // so the status ends in "&AB".
    auto none = parse_lookup_reply(http_reply(
        "<methodResponse><params><param><value><array><data><value><i4>-1</i4></value>"
        "<value>no &lt;provider&gt; &amp;&#65;&#x42;</value><value><string/></value></data></array></value>"
        "</param></params></methodResponse>"));
    ASSERT_TRUE(none) << none.error().to_text();
    EXPECT_EQ(none->code, -1);
    EXPECT_EQ(none->status, "no <provider> &AB");
    EXPECT_EQ(none->uri, "");

    // One departure per row: an HTTP status other than 200, a fault, a nested array, too few
    // values, a code that is no number, an unknown entity, a fourth value, and text that is not
    // HTTP. Only an array of exactly three flat values is taken.
    const char* bad[] = {
        "HTTP/1.0 500 Internal\r\n\r\n",
        "HTTP/1.0 200 "
        "OK\r\n\r\n<methodResponse><fault><value><struct></struct></value></fault></methodResponse>",
        "HTTP/1.0 200 OK\r\n\r\n<methodResponse><params><param><value><array><data><value><array><data>"
        "</data></array></value></data></array></value></param></params></methodResponse>",
        "HTTP/1.0 200 "
        "OK\r\n\r\n<methodResponse><params><param><value><array><data><value><int>1</int></value>"
        "</data></array></value></param></params></methodResponse>",
        "HTTP/1.0 200 "
        "OK\r\n\r\n<methodResponse><params><param><value><array><data><value><int>x</int></value>"
        "<value>a</value><value>b</value></data></array></value></param></params></methodResponse>",
        "HTTP/1.0 200 "
        "OK\r\n\r\n<methodResponse><params><param><value><array><data><value><int>1</int></value>"
        "<value>&bogus;</value><value>b</value></data></array></value></param></params></methodResponse>",
        "HTTP/1.0 200 "
        "OK\r\n\r\n<methodResponse><params><param><value><array><data><value><int>1</int></value>"
        "<value>a</value><value>b</value><value>c</value></data></array></value></param></params></"
        "methodResponse>",
        "garbage",
    };
    for (const char* b : bad) EXPECT_FALSE(parse_lookup_reply(b)) << b;
}

TEST(ReplyFields, ExactlyTheFieldsAndNothingMore) {
    // The explicit size keeps the NULs of the length prefix: 4 bytes of length and the 2 of "hi".
    // The reader views these bytes, so they are held in a variable that outlives it.
    auto one = bytes(std::string("\x02\0\0\0hi", 6));
    BodyReader r(one);
    ASSERT_TRUE(r.string("version"));
    EXPECT_TRUE(r.finish());

    auto extra = bytes(std::string("\x02\0\0\0hi!", 7));
    BodyReader e(extra);
    ASSERT_TRUE(e.string("version"));
    // string() succeeds on this input; only finish() finds the extra byte. A reader of a reply has
    // to call it last, or trailing bytes go unnoticed.
    EXPECT_THAT(e.finish().error().to_text(), HasSubstr("1 bytes left over"));

    // Announces 2147483647 bytes with two present. The length has to be checked against what is
    // left in the body before it is used.
    auto lying = bytes(std::string("\xff\xff\xff\x7fhi", 6));
    EXPECT_THAT(BodyReader(lying).string("version").error().to_text(), HasSubstr("ends inside"));
    auto empty = std::vector<std::uint8_t>{};
    EXPECT_THAT(BodyReader(empty).i32("port").error().to_text(), HasSubstr("ends before"));
    // The prefix is right and the second byte is no valid UTF-8. Reply fields are refused for
    // that, whereas lossy_utf8 in the next test replaces such bytes.
    auto not_utf8 = bytes(std::string("\x02\0\0\0h\xff", 6));
    EXPECT_THAT(BodyReader(not_utf8).string("version").error().to_text(),
                HasSubstr("reply's version: invalid utf-8"));
}

TEST(ReplyFields, PeerTextsBecomeValidUtf8) {
    EXPECT_EQ(lossy_utf8("plain"), "plain");
    // The literals are split because a hex escape takes in every hex digit that follows it, and
    // "b" is one.
    EXPECT_EQ(lossy_utf8("a\xff"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A three-byte sequence cut off after two bytes becomes one replacement character, not one for
    // each byte.
    EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xEF\xBF\xBD");
    // The complete two-byte character stays as it is; only the lone lead byte after it is
    // replaced.
    EXPECT_EQ(lossy_utf8("\xc3\xa9\xc3"), "\xc3\xa9\xEF\xBF\xBD");
}

// ---------------------------------------------------------------------------------------------
// The TCPROS client against a loopback peer that sends chosen bytes.

std::string le32(std::uint32_t v) {
    // The raw bytes, lowest first, whatever the byte order of the machine: le32(3) is 03 00 00 00.
    // Built as a std::string of fixed size, so the NULs stay in it when it is joined to other
    // parts.
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Puts a length before each field and the total before them all. {"type=x"} gives a field of 6
// bytes, a total of 10, and 14 bytes altogether. Nothing is checked, so a test can leave out
// callerid or send an error field.
std::string peer_header(std::initializer_list<std::string> fields) {
    std::string body;
    for (const auto& f : fields) body += le32(static_cast<std::uint32_t>(f.size())) + f;
    return le32(static_cast<std::uint32_t>(body.size())) + body;
}

// Accepts one connection, reads the caller's header, sends `answer`, reads what follows (the
// request) for a moment and keeps the connection open `hold` long, or until the peer is destroyed.
class RawPeer {
public:
    RawPeer(std::string answer, std::chrono::milliseconds hold = 0ms)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Listening starts before the constructor returns, so a client may connect right away,
        // even if the thread has not reached accept yet.
        port_ = loopback::listen_on_loopback(fd_.get(), 1);
        thread_ = std::thread([this, answer = std::move(answer), hold] {
            const orvale::UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
            // The destructor's shutdown makes accept fail when no one has called; the thread then
            // has nothing to do and ends.
            if (!conn.is_valid()) return;
            const int c = conn.get();
            // Each recv gives up after 200 ms of silence. Without this the read loop below would
            // wait for a client that in turn waits for this peer.
            timeval tv{0, 200'000};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[65536];
            std::string got;
            // The caller's header: length and fields.
            while (got.size() < 4) {
                // This loop is content with the first four bytes and leaves the rest of the header
                // to the loop after the send, as the answer doesn't depend on it.
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            // Takes in the rest of the header and the request until the client closes or falls
            // silent. Closing a TCP socket with unread data can reset the connection, and the
            // client could then lose the answer before reading it.
            for (;;) {
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            received_ = got;
            std::unique_lock lock(mutex_);
            // With the default hold of 0 this returns at once, the lambda ends and conn closes,
            // which is what a client waiting for more sees as the connection closed by the peer.
            // With a long hold it sleeps until the destructor sets closing_, so a test with a hold
            // of 60 s need not last that long.
            closing_cv_.wait_for(lock, hold, [this] { return closing_; });
        });
    }
    ~RawPeer() {
        {
            // Set under the mutex, so the change can't slip in between the thread's check of
            // closing_ and its going to sleep, where the notification would be lost.
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        closing_cv_.notify_all();
        // Wakes the accept of a peer that no one called; the listening socket closes with fd_.
        ::shutdown(fd_.get(), SHUT_RDWR);
        // Must come before the members go, since the thread uses the socket, the mutex and the
        // condition variable up to its end. Destroying a thread that has not been joined would
        // also terminate the program.
        thread_.join();
    }
    std::string address() const { return "rosrpc://127.0.0.1:" + std::to_string(port_); }

private:
    orvale::UniqueFd fd_;
    std::uint16_t port_ = 0;
    // Started in the constructor's body and not in its initialiser list: the members declared
    // below are used by the thread and would not exist yet.
    std::thread thread_;
    std::string received_;
    std::mutex mutex_;
    std::condition_variable closing_cv_;
    // Read and written only with mutex_ held.
    bool closing_ = false;
};

// Uses the peer's address directly, so no master lookup takes place. The service identity only
// fills the header the client sends, which the peer does not examine.
ServiceClient client_for(const RawPeer& peer) {
    return ServiceClient("/test_node", services::get_version, peer.address());
}

struct PeerCase {
    const char* name;
    std::string answer;
    std::string error;  // empty: the call succeeds with `reply`
    std::string reply;
};

class PeerBytes : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerBytes, LengthsAreCappedAndFailuresCarryTheirText) {
    const auto& c = GetParam();
    // No hold is given, so the connection closes soon after the answer; rows with a short answer
    // rely on that to end.
    RawPeer peer(c.answer);
    // call returns the body as raw bytes, without the status byte and the length, so c.reply is
    // the payload alone.
    auto r = client_for(peer).call({});
    if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().to_text();
        EXPECT_EQ(std::string(r->begin(), r->end()), c.reply);
    } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<kind::RosClientError>());
        EXPECT_THAT(r.error().to_text(), HasSubstr(c.error));
    }
}

// The Reply row succeeds with this header although its type and md5sum are not those of
// get_version, so the client does not compare them. A callerid it does insist on, as
// HeaderWithoutCallerId shows.
const std::string kHeader = peer_header({"callerid=/coord", "type=x", "md5sum=y"});

// After the header come a status byte, a length and that many bytes: the body for 1, an error text
// for 0. The zero is written as std::string(1, '\0') because a "\0" literal would add nothing. The
// caps are tested one past the limit, (1 << 20) + 1 = 1048577 for the header and (64 << 20) + 1 =
// 67108865 for the body, with no data following. HeaderFieldPastEnd has a correct total of 8, but
// its field claims 100 bytes with 4 left.
INSTANTIATE_TEST_SUITE_P(
    Answers, PeerBytes,
    ::testing::Values(
        PeerCase{"Reply", kHeader + "\x01" + le32(3) + "abc", "", "abc"},
        PeerCase{"EmptyReply", kHeader + "\x01" + le32(0), "", ""},
        PeerCase{"FailureText", kHeader + std::string(1, '\0') + le32(9) + "it failed",
                 "RosClientError: 'it failed'", ""},
        PeerCase{"FailureTextNotUtf8",
                 kHeader + std::string(1, '\0') + le32(3) +
                     "a\xff"
                     "b",
                 "RosClientError: 'a\xEF\xBF\xBD"
                 "b'",
                 ""},
        PeerCase{"HeaderWithoutCallerId", peer_header({"type=x"}) + "\x01" + le32(0), "has no callerid", ""},
        PeerCase{"PeersErrorText", peer_header({"error=md5sums do not match"}), "md5sums do not match", ""},
        PeerCase{"HeaderOverCap", le32((1u << 20) + 1),
                 "connection header of 1048577 bytes is over the limit", ""},
        PeerCase{"HeaderLengthHuge", le32(0xffffffffu), "over the limit of 1048576 bytes", ""},
        PeerCase{"BodyOverCap", kHeader + "\x01" + le32((64u << 20) + 1),
                 "reply of 67108865 bytes is over the limit", ""},
        PeerCase{"ErrorTextOverCap", kHeader + std::string(1, '\0') + le32(0xfffffff0u), "error text of", ""},
        PeerCase{"BodyCutShort", kHeader + "\x01" + le32(10) + "abc", "connection closed by the peer", ""},
        PeerCase{"NoStatusByte", kHeader, "connection closed by the peer", ""},
        PeerCase{"HeaderFieldPastEnd", le32(8) + le32(100) + "abcd", "runs past", ""},
        PeerCase{"NothingAtAll", "", "connection closed by the peer", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceCall, StalledHandshakeTimesOut) {
    // Accepts and never answers the header; the connection stays open for a minute. The call
    // ends by its 500 ms handshake limit, not when the peer closes: the bound is far from both,
    // so that a busy machine does not break it.
    RawPeer peer("", 60s);
    auto started = std::chrono::steady_clock::now();
    ServiceClient client = client_for(peer);
    client.set_handshake_timeout(500ms);
    auto r = client.call({});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_text(), HasSubstr("timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(ServiceCall, ConnectionRefusedAndBadAddresses) {
    std::uint16_t port;
    {
        // Lives only for this block, to obtain a port number. Once it is destroyed nothing listens
        // there, which gives the refused connection of the first row.
        RawPeer gone("");
        port = static_cast<std::uint16_t>(std::stoi(gone.address().substr(gone.address().rfind(':') + 1)));
        orvale::UniqueFd unused(::socket(AF_INET, SOCK_STREAM, 0));
    }
    // The port must consist of digits only: "+4000" and "4000x" would both get through a lenient
    // conversion such as std::stoi. An empty host, a missing or empty port and an unclosed bracket
    // are refused as well. Names under .invalid are reserved and never resolve, so the last row
    // does not depend on the network.
    struct Case {
        std::string address;
        const char* error;
    } cases[] = {
        {"rosrpc://127.0.0.1:" + std::to_string(port), "Connection refused"},
        {"http://127.0.0.1:1", "invalid service address"},
        {"rosrpc://127.0.0.1", "invalid service address"},
        {"rosrpc://127.0.0.1:", "invalid service address"},
        {"rosrpc://:4000", "invalid service address"},
        {"rosrpc://127.0.0.1:+4000", "invalid service address"},
        {"rosrpc://127.0.0.1:4000x", "invalid service address"},
        {"rosrpc://[::1:4000", "invalid service address"},
        {"rosrpc://no-such-host.invalid:1", "could not resolve to any addresses"},
    };
    for (const auto& c : cases) {
        // Constructing a client reports nothing, even for a malformed address; each of these
        // errors comes from the call.
        auto r = ServiceClient("/n", services::get_version, c.address).call({});
        ASSERT_FALSE(r) << c.address;
        EXPECT_THAT(r.error().to_text(), HasSubstr(c.error)) << c.address;
    }
}

}  // namespace
}  // namespace image_tracker::roslink
