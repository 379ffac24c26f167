// The coordinator client against a private rosmaster and the test coordinator.
#include "ros/coordinator_client.h"

#include <openssl/sha.h>

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <http_test_client/client.h>
#include <orvale/log.h>
#include <ros_fixture/ros_fixture.h>

#include "hex_text.h"
#include "log_recorder.h"

namespace image_tracker::roslink {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Sent as the caller id on every connection, and in the third field of register_new_camera. The
// expected JSON of the set-up test spells the name out again, so a change here has to be made
// there too.
const std::string kNode = "/image_tracker_brisca_pelnix";

// Starts from the default options and lets the caller's lambda change the ones a test is about, so
// that a test can pass the result straight to the TestCoordinator constructor.
template <class F>
ros_fixture::CoordinatorOptions options(F set) {
    ros_fixture::CoordinatorOptions o;
    set(o);
    return o;
}

// Each test gets its own master, so no registration of an earlier coordinator is left behind.
class CoordinatorLink : public ::testing::Test {
protected:
    // Returned by value: a test can overwrite master_uri in its own copy, as the tests of
    // unreachable masters and of URI forms do, while the next call still gives the right address.
    NodeIdentity node() const { return {master_.uri(), kNode, "127.0.0.1"}; }
    // Keeps only the records whose event is "call", in the order in which they were recorded, so
    // the result can be compared with the order the client has to keep.
    std::vector<std::string> call_order(const ros_fixture::TestCoordinator& c) const {
        std::vector<std::string> out;
        for (const auto& r : c.records()) {
            if (r["event"] == "call") out.push_back(r["service"]);
        }
        return out;
    }
    // A member of the fixture, while the coordinators are locals of the test bodies: each
    // coordinator is gone before the master it registered with.
    ros_fixture::RosMaster master_;
};

using tracker_test::hex;

// The hex helper takes unsigned bytes, so the characters are viewed as such without a copy. The
// result is a new string and does not refer to the argument.
std::string hex_of(std::string_view s) {
    return hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Lowest byte first, as the integers stand on the wire: 15 becomes "0f000000" and 0x7fffffff
// becomes "ffffff7f".
std::string le32_hex(std::uint32_t v) {
    std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    return hex(b);
}

// The log lines while it lives, with the ROS side's every line.
struct LogCapture : tracker_test::LogRecorder {
    LogCapture() : LogRecorder("info,image_tracker::ros=trace") {}
};

TEST_F(CoordinatorLink, SetUpCallsTheServicesInOrderWithTheirIdentitiesAndFields) {
    ros_fixture::TestCoordinator coord(master_);
    LogCapture logs;
    // Taken before the set-up starts, for the comparison with the time field of the log message
    // further down.
    auto before = std::chrono::system_clock::now();
    auto link = connect_coordinator(node(), "Cam_A_01", "0.1.9+abc", 640, 480, 2);
    ASSERT_TRUE(link) << link.error().to_text() << coord.log_tail();

    EXPECT_EQ(link->realtime_address, "127.0.0.1:" + std::to_string(coord.udp_port()));
    EXPECT_THAT(link->set_image.address(), StartsWith("rosrpc://"));
    // The link already holds a client for the command polling, yet the call order below has no
    // get_and_clear_commands: the set-up looks the service up without calling it.
    EXPECT_EQ(link->get_and_clear_commands.service().name, services::get_and_clear_commands.name);
    EXPECT_THAT(call_order(coord),
                ElementsAre("get_version", "register_new_camera", "log_message", "get_listen_address"));

    // get_version has no request fields, so its body must be empty, not merely ignored by the
    // coordinator.
    for (const auto& call : coord.calls("get_version")) EXPECT_EQ(call["len"], 0);
    auto reg = coord.calls("register_new_camera").at(0);
    // The second field is JSON held as text within the request, hence the escaped quotes. Binning
    // 2 doubles the 640 x 480 passed in to 1280 x 960. The third and fourth fields are the name
    // and host from node().
    EXPECT_EQ(reg["fields"], Json::parse(R"(["Cam_A_01",
        "{\"expected_trigger_framerate\":100.0,\"width\":1280,\"height\":960}",
        "/image_tracker_brisca_pelnix", "127.0.0.1", ""])"));
    auto log = coord.calls("log_message").at(0);
    EXPECT_EQ(log["fields"][0], "Cam_A_01");
    EXPECT_EQ(log["fields"][2], "using pelnix2 0.1.9+abc");
    double sent_time = log["fields"][1];
    EXPECT_EQ(static_cast<float>(sent_time), log_message_time(before)) << "or within one float32 step of it";
    // Length prefix 4, "Cam_A_01" 8, time 4, length prefix 4, "using pelnix2 0.1.9+abc" 23: 43
    // bytes. The third number shows that the time travels as a float32; as a float64 it would add
    // 4 more.
    EXPECT_EQ(log["len"], 4 + 8 + 4 + 4 + 23);

    // Every connection header carries the service's exact type and md5 sum.
    for (const auto& r : coord.records()) {
        if (r["event"] != "call") continue;
        // Stays null when the recorded name matches no entry of services::all, and the assertion
        // then stops the test before the pointer is used. The records carry the bare service name,
        // so the prefix is put in front for the comparison.
        const ServiceId* id = nullptr;
        for (const auto& s : services::all) {
            if (s.name == "/brisca_corvane/" + r["service"].get<std::string>()) id = &s;
        }
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(r["header"]["md5sum"], id->md5sum);
        EXPECT_EQ(r["header"]["type"], id->type);
        EXPECT_EQ(r["header"]["service"], id->name);
        EXPECT_EQ(r["header"]["callerid"], kNode);
    }

    auto text = logs.text();
    EXPECT_THAT(text, HasSubstr("connecting to corvane (ROS service /brisca_corvane/get_version)"));
    // First and last occurrence at the same place means the text is there once. Two misses would
    // also compare equal, which is why the line before checks that the text is present.
    EXPECT_EQ(text.find("connecting to corvane"), text.rfind("connecting to corvane"))
        << "only the first wait";
    EXPECT_THAT(text, HasSubstr("connected to corvane test-coordinator 1.0"));
    EXPECT_THAT(text, HasSubstr("corvane listen_address IpAddr(AddrInfoIP { host: \"127.0.0.1\", port: " +
                                std::to_string(coord.udp_port()) + " })"));
}

TEST_F(CoordinatorLink, RegistrationWithoutBinning) {
    ros_fixture::TestCoordinator coord(
        master_, options([](auto& o) { o.listen_address = R"({"filename": "/tmp/brisca.sock"})"; }));
    auto link = connect_coordinator(node(), "cam", "v", 640, 480, std::nullopt);
    ASSERT_TRUE(link) << link.error().to_text();
    EXPECT_EQ(link->realtime_address, "file:///tmp/brisca.sock");
    // Without a binning value the width and height go out as they were passed in.
    EXPECT_EQ(coord.calls("register_new_camera").at(0)["fields"][1],
              R"({"expected_trigger_framerate":100.0,"width":640,"height":480})");
}

// One scripted fault in one service. Besides the error, each row fixes the point at which the
// set-up stops, so a client that carried on after a failure would be noticed.
struct SetUpFailure {
    const char* name;
    // JSON object from a service name to a list of answers, which are used up one per call.
    // Services that are not named behave normally, so the set-up gets as far as the faulty one.
    const char* behaviour;
    const char* error;        // part of the error's text
    const char* kind;         // kind name in the debug text
    const char* last_called;  // the last service called before the set-up stopped
};

// WithParamInterface is used rather than TestWithParam because CoordinatorLink already derives
// from ::testing::Test, and TestWithParam would bring in a second copy of that base.
class SetUpFailures : public CoordinatorLink, public ::testing::WithParamInterface<SetUpFailure> {};

TEST_P(SetUpFailures, EndTheSetUpWithTheCoordinatorsText) {
    const auto& c = GetParam();
    ros_fixture::TestCoordinator coord(master_);
    // Has to come before connect_coordinator, whose very first call may be the one that is meant
    // to fail.
    coord.set_behaviour(c.behaviour);
    auto link = connect_coordinator(node(), "cam", "v", 640, 480, std::nullopt);
    ASSERT_FALSE(link);
    EXPECT_THAT(link.error().to_text(), HasSubstr(c.error));
    // The debug text starts with the kind's name, so this tells a remote failure (RosClientError)
    // from an answer that arrived but was unacceptable (Msg, JsonError).
    EXPECT_THAT(link.error().to_debug_text(), StartsWith(std::string("Error(") + c.kind));
    auto order = call_order(coord);
    // back() on an empty vector is undefined, so the test must end here if no call was recorded.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), c.last_called);
}

// The body_hex rows break the length prefix: in GetVersionTrailingByte it says 2 and three bytes
// follow, leaving one over; in GetVersionShort it says 5 and only three follow. An empty
// log_message reply must have no bytes at all, so a single 00 is already an error.
// RegisterAnswersZero is well formed on the wire and is refused for its value, as only -1 is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Services, SetUpFailures,
    ::testing::Values(
        SetUpFailure{"GetVersionFails", R"({"get_version": [{"fail": "not today"}]})",
                     "RosClientError: 'service cannot process request: not today'", "RosClientError",
                     "get_version"},
        SetUpFailure{"GetVersionTrailingByte", R"({"get_version": [{"body_hex": "0200000068692a"}]})",
                     "1 bytes left over", "RosClientError", "get_version"},
        SetUpFailure{"GetVersionShort", R"({"get_version": [{"body_hex": "05000000686921"}]})", "ends inside",
                     "RosClientError", "get_version"},
        SetUpFailure{"RegisterFails", R"({"register_new_camera": [{"fail": "camera known"}]})",
                     "camera known", "RosClientError", "register_new_camera"},
        SetUpFailure{"RegisterAnswersZero", R"({"register_new_camera": [{"reply": [0]}]})",
                     "expected port -1", "Msg", "register_new_camera"},
        SetUpFailure{"LogMessageFails", R"({"log_message": [{"fail": "no log"}]})", "no log",
                     "RosClientError", "log_message"},
        SetUpFailure{"LogMessageReplyNotEmpty", R"({"log_message": [{"body_hex": "00"}]})",
                     "1 bytes left over", "RosClientError", "log_message"},
        SetUpFailure{"ListenAddressFails", R"({"get_listen_address": [{"fail": "no socket"}]})", "no socket",
                     "RosClientError", "get_listen_address"},
        SetUpFailure{"ListenAddressWithoutPort",
                     R"({"get_listen_address": [{"reply": ["{\"host\": \"h\"}"]}]})", "missing field `port`",
                     "JsonError", "get_listen_address"},
        SetUpFailure{
            "ListenAddressTooDeep",
            R"({"get_listen_address": [{"reply": ["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"]}]})",
            "nested deeper than 64", "JsonError", "get_listen_address"}),
    [](const auto& info) { return std::string(info.param.name); });

// The messages of the wait's log lines, in order.
std::vector<std::string> wait_lines(const std::string& text) {
    // Whatever the logger writes in front of the message is cut off, so the tests can compare
    // whole messages without knowing that prefix. Lines with neither text are dropped.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        for (const char* start : {"waiting up to ", "still waiting "}) {
            if (auto at = line.find(start); at != std::string::npos) {
                out.push_back(line.substr(at));
                // One log line gives at most one entry, even if it should contain both texts.
                break;
            }
        }
    }
    return out;
}

// Each wait for a service that is not there says so in its first line: one line, for the first
// service, shows that no later one was waited for (a busy machine cannot change that).
TEST_F(CoordinatorLink, WithoutCoordinatorOnlyTheFirstServiceIsWaitedFor) {
    LogCapture logs;
    auto started = std::chrono::steady_clock::now();
    auto link = connect_coordinator(node(), "cam", "v", 640, 480, std::nullopt, 1s);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().to_text(),
              "RosClientError: 'timed out after 1 s waiting for service /brisca_corvane/get_version'");
    // Only a lower bound: it shows that the limit was really waited out, and a slow machine can't
    // break it.
    EXPECT_GE(took, 1s);
    EXPECT_THAT(wait_lines(logs.text()),
                ElementsAre(StartsWith("waiting up to 1 s for ROS service /brisca_corvane/get_version ")));
}

TEST_F(CoordinatorLink, AWaitForAServiceSaysWhatItWaitsForAndThatItStillDoes) {
    {
        // The set-up's wait: the first line names the service and the time limit.
        LogCapture logs;
        ASSERT_FALSE(connect_coordinator(node(), "cam", "v", 640, 480, std::nullopt, 1s));
        EXPECT_THAT(wait_lines(logs.text()),
                    ElementsAre("waiting up to 1 s for ROS service /brisca_corvane/get_version (is the "
                                "coordinator running?)"));
    }
    {
        // A reminder after each interval while the wait lasts.
        LogCapture logs;
        // The last two arguments are the time limit and the reminder interval. With 3 s and 1 s
        // the reminders fall at 1 s and 2 s; at 3 s the wait ends with an error instead of a third
        // one.
        ASSERT_FALSE(wait_for_service(node(), services::get_version.name, 3s, 1s));
        EXPECT_THAT(wait_lines(logs.text()),
                    ElementsAre("waiting up to 3 s for ROS service /brisca_corvane/get_version (is the "
                                "coordinator running?)",
                                "still waiting for ROS service /brisca_corvane/get_version: 1 s of 3 s",
                                "still waiting for ROS service /brisca_corvane/get_version: 2 s of 3 s"));
    }
    {
        // A service that is there at once is not waited for, and nothing is said.
        ros_fixture::TestCoordinator coord(master_);
        LogCapture logs;
        ASSERT_TRUE(wait_for_service(node(), services::get_version.name, 3s, 1s));
        EXPECT_THAT(wait_lines(logs.text()), ::testing::IsEmpty());
    }
}

TEST_F(CoordinatorLink, AMissingLaterServiceEndsTheSetUpAtItsWait) {
    // With only these two services offered, the first one missing is get_and_clear_commands. The
    // error names it and not log_message, so the set-up waits for the command service after
    // registering the camera and before it sends its log message.
    ros_fixture::TestCoordinator coord(master_, options([](auto& o) {
                                           o.only = {"get_version", "register_new_camera"};
                                       }));
    auto link = connect_coordinator(node(), "cam", "v", 640, 480, std::nullopt, 1s);
    ASSERT_FALSE(link);
    EXPECT_THAT(link.error().to_text(),
                HasSubstr("waiting for service /brisca_corvane/get_and_clear_commands"));
    EXPECT_THAT(call_order(coord), ElementsAre("get_version", "register_new_camera"));
}

TEST_F(CoordinatorLink, ACoordinatorThatRegistersLateIsFound) {
    // The services appear after 2 s and the constructor does not wait for them, so the client
    // begins while they are still absent. The limit of 30 s leaves ample room for that delay.
    ros_fixture::TestCoordinator coord(master_, options([](auto& o) {
                                           o.register_delay_s = 2;
                                           o.wait_until_ready = false;
                                       }));
    auto link = connect_coordinator(node(), "cam", "v", 640, 480, std::nullopt, 30s);
    ASSERT_TRUE(link) << link.error().to_text() << coord.log_tail();
}

TEST_F(CoordinatorLink, MasterErrorsAndBadMasters) {
    auto gone = node();
    // A port with no listener stands for a master that is not running. The error must say that the
    // master could not be asked, rather than that the service is missing.
    gone.master_uri = "http://127.0.0.1:" + std::to_string(http_test_client::free_port()) + "/";
    auto r = wait_for_service(gone, services::get_version.name, 5s);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_text(), HasSubstr("could not ask the ROS master"));
    // The opposite case: the fixture's master does answer, but this test starts no coordinator, so
    // the lookup finds no provider.
    auto c = ServiceClient::create(node(), services::get_version);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().to_text(), HasSubstr("no provider"));
}

// The master is asked at its host and port as the ROS client library reads them: with either
// scheme, and whatever path follows the port.
TEST_F(CoordinatorLink, TheMasterIsAskedAtItsHostAndPortWhateverTheSchemeAndPath) {
    ros_fixture::TestCoordinator coord(master_);
    // The address found through the master's own URI is the yardstick; each rewritten URI below
    // must lead to the same one.
    auto served = lookup_service(node(), services::get_version.name);
    ASSERT_TRUE(served) << served.error().to_text();
    const std::string host_port = "127.0.0.1:" + std::to_string(master_.port());
    for (const std::string& uri : {"http://" + host_port, "http://" + host_port + "/a/b/",
                                   "rosrpc://" + host_port, "rosrpc://" + host_port + "/RPC2"}) {
        // Adds the URI to the message of a failing check, since the loop runs the same lines for
        // all four.
        SCOPED_TRACE(uri);
        auto at = node();
        at.master_uri = uri;
        auto r = lookup_service(at, services::get_version.name);
        ASSERT_TRUE(r) << r.error().to_text();
        EXPECT_EQ(*r, *served);
    }
}

// Makes a mono8 image, one byte per pixel, so the step equals the width and there is no padding at
// the row ends.
RosImage pattern_image(std::uint32_t w, std::uint32_t h) {
    RosImage im;
    im.width = w;
    im.height = h;
    im.encoding = "mono8";
    im.step = w;
    // Widened before the multiplication, so that the product is computed in size_t and not in 32
    // bits.
    im.data.resize(std::size_t(w) * h);
    // i * 7 alone would repeat every 256 bytes. Adding i / 255 shifts the pattern: byte 0 is 0
    // while byte 256 is 1793 cut to 8 bits, which is 1. A lost or swapped block therefore changes
    // the digest.
    for (std::size_t i = 0; i < im.data.size(); ++i) im.data[i] = static_cast<std::uint8_t>(i * 7 + i / 255);
    return im;
}

TEST_F(CoordinatorLink, SetImageBytesAtTheCoordinator) {
    ros_fixture::TestCoordinator coord(master_);
    auto client = ServiceClient::create(node(), services::set_image);
    ASSERT_TRUE(client) << client.error().to_text();

    // A small image byte for byte: name, two zero integers, then the image.
    auto small = pattern_image(3, 2);
    ASSERT_TRUE(call_set_image(*client, "Cam_A_01", small));
    std::vector<std::uint8_t> image_bytes;
    // The expected image part comes from the client's own encoder, so this test checks what stands
    // around it; the layout itself is spelled out byte by byte in the ImageSerialisation test.
    encode_ros_image(small, image_bytes);
    EXPECT_EQ(coord.calls("set_image").at(0)["hex"],
              le32_hex(8) + hex_of("Cam_A_01") + "00000000" + "00000000" + hex(image_bytes));

    // A full frame: the coordinator decodes the fields and the data arrives whole.
    auto big = pattern_image(1280, 1024);
    ASSERT_TRUE(call_set_image(*client, "Cam_A_01", big));
    // The small image was call 0, so the full frame is at index 1, and both calls have to be
    // recorded before it can be read.
    auto call = coord.wait_for_calls("set_image", 2).at(1);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    // The coordinator reports the length and SHA-256 of the pixel data instead of its 1310720
    // bytes, so the same digest is computed here from what was sent.
    SHA256(big.data.data(), big.data.size(), digest);
    const auto& im = call["fields"][3];
    EXPECT_EQ(call["fields"][0], "Cam_A_01");
    EXPECT_EQ(call["fields"][1], 0);
    EXPECT_EQ(call["fields"][2], 0);
    EXPECT_EQ(im["width"], 1280);
    EXPECT_EQ(im["height"], 1024);
    EXPECT_EQ(im["step"], 1280);
    EXPECT_EQ(im["encoding"], "mono8");
    EXPECT_EQ(im["data_len"], 1280 * 1024);
    EXPECT_EQ(im["data_sha256"], hex(digest));
}

TEST_F(CoordinatorLink, CommandPollingAndItsTwoFailures) {
    ros_fixture::TestCoordinator coord(master_);
    // Four polls take these four answers in turn: two commands, none, a wrongly typed one, and a
    // failed call. The order of the periodic_update calls below must match.
    coord.set_behaviour(R"({"get_and_clear_commands": [
        {"reply": ["{\"get_im\": null, \"set\": {\"collecting_background\": true}}"]},
        {"reply": ["{}"]},
        {"reply": ["{\"quit\": 1}"]},
        {"fail": "queue lost"}]})");
    auto client = ServiceClient::create(node(), services::get_and_clear_commands);
    ASSERT_TRUE(client) << client.error().to_text();
    auto [tx, rx] = orvale::make_unbounded_channel<FromRosMessage>();

    ASSERT_TRUE(periodic_update(*client, "Cam_A_01", tx));
    // One reply can yield several messages. GetImage comes out first, then the member of "set".
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<from_ros::GetImage>(*first));
    auto second = rx.try_recv();
    ASSERT_TRUE(second);
    ASSERT_TRUE(std::holds_alternative<from_ros::SetCollectingBackground>(*second));
    EXPECT_TRUE(std::get<from_ros::SetCollectingBackground>(*second).value);

    ASSERT_TRUE(periodic_update(*client, "Cam_A_01", tx));
    // An empty object is a success that puts nothing in the channel.
    EXPECT_FALSE(rx.try_recv());

    auto bad = periodic_update(*client, "Cam_A_01", tx);
    ASSERT_FALSE(bad);
    // The context tells the two failures apart: this one means the reply came but could not be
    // applied, the one below that the service call itself failed.
    EXPECT_EQ(bad.error().context(), "error during periodic update");
    EXPECT_TRUE(bad.error().error.is<kind::ExpectedBool>());

    auto lost = periodic_update(*client, "Cam_A_01", tx);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().context(), "get cam commands");
    EXPECT_THAT(lost.error().error.to_text(), HasSubstr("queue lost"));

    // Checked over all polls, the failed ones included: the camera name is the only request field.
    for (const auto& call : coord.calls("get_and_clear_commands"))
        EXPECT_EQ(call["fields"], Json::array({"Cam_A_01"}));
}

TEST_F(CoordinatorLink, AStalledCoordinatorIsWaitedForOnceItHasTheRequest) {
    ros_fixture::TestCoordinator coord(master_);
    coord.set_behaviour(R"({"set_image": [{"delay": 2}]})");
    auto client = ServiceClient::create(node(), services::set_image);
    ASSERT_TRUE(client);
    // Deliberately shorter than the 2 s delay of the answer. The limit covers the handshake only,
    // so a coordinator that is slow to act on a request it has received must not run into it.
    client->set_handshake_timeout(500ms);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(call_set_image(*client, "cam", pattern_image(4, 4)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
}

// behaviour is a std::string here, unlike in SetUpFailure, because one row puts its JSON together
// from computed hex.
struct RawCase {
    const char* name;
    std::string behaviour;
    const char* error;
};

class RawPeers : public CoordinatorLink, public ::testing::WithParamInterface<RawCase> {};

// A coordinator that breaks the protocol: stalls before its header, names lengths over the caps,
// or refuses our md5 sum.
TEST_P(RawPeers, AreRefusedWithoutHangingOrAllocating) {
    const auto& c = GetParam();
    // Services listed in raw answer with the scripted bytes instead of the proper protocol. They
    // are still registered, so creating the client succeeds and the fault shows up in the call.
    ros_fixture::TestCoordinator coord(master_, options([](auto& o) { o.raw = {"get_version"}; }));
    coord.set_behaviour(c.behaviour);
    auto client = ServiceClient::create(node(), services::get_version);
    ASSERT_TRUE(client) << client.error().to_text();
    client->set_handshake_timeout(1s);
    auto started = std::chrono::steady_clock::now();
    auto r = call_get_version(*client);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_text(), HasSubstr(c.error));
    // Far below the minute a stalled peer keeps its connection open, so that a busy machine does
    // not break it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// In BodyOverTheCap the header is 15 bytes long: a 4-byte field length and the 11 bytes of
// "callerid=/c". Then comes 01 for success and a reply length of 0x7fffffff. The announced length
// alone must cause the refusal, as no body follows. The limits are 1 MiB for the header and 64 MiB
// for the reply.
INSTANTIATE_TEST_SUITE_P(
    Peers, RawPeers,
    ::testing::Values(RawCase{"StallsBeforeItsHeader", R"({"get_version": [{"hold": 60}]})", "timed out"},
                      RawCase{"HeaderOverTheCap", R"({"get_version": [{"raw_hex": "ffffffff"}]})",
                              "connection header of 4294967295 bytes is over the limit of 1048576 bytes"},
                      RawCase{"BodyOverTheCap",
                              R"({"get_version": [{"raw_hex": ")" + le32_hex(15) + le32_hex(11) +
                                  hex_of("callerid=/c") + "01" + le32_hex(0x7fffffff) + R"("}]})",
                              "reply of 2147483647 bytes is over the limit of 67108864 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoordinatorLink, AWrongMd5SumIsRefusedByTheCoordinator) {
    ros_fixture::TestCoordinator coord(master_);
    // Used only to learn the coordinator's address. The client under test is built directly from
    // it, which allows a service identity that differs from the real one.
    auto looked_up = ServiceClient::create(node(), services::get_version);
    ASSERT_TRUE(looked_up);
    // A copy, so that the shared constant keeps its proper sum for the other tests.
    ServiceId wrong = services::get_version;
    wrong.md5sum = "00000000000000000000000000000000";
    ServiceClient client(kNode, wrong, looked_up->address());
    auto r = call_get_version(client);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_text(), HasSubstr("md5sums do not match"));
}

}  // namespace
}  // namespace image_tracker::roslink
