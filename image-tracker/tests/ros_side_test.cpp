// The ROS side against a private rosmaster, the test coordinator and rospy peers. roscpp allows
// one node per process, so every test here runs in its own process (ctest runs them that way).
#include "image_tracker/ros_info.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <http_test_client/client.h>
#include <ros_fixture/ros_fixture.h>
#include <xmlrpcpp/XmlRpcClient.h>
#include <xmlrpcpp/XmlRpcValue.h>
#include <nlohmann/json.hpp>

#include <orvale/log.h>

#include "datagram_decoder.h"
#include "hex_text.h"
#include "image_tracker/image_queue.h"
#include "image_tracker/point_tracker.h"
#include "log_recorder.h"
#include "ros/coordinator_client.h"
#include "ros/node.h"
#include "ros/ros_log.h"
#include "ros/worker.h"

namespace image_tracker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Spelled out here rather than taken from the program's headers, so that the peers announce sums
// independent of the code under test.
constexpr const char* kImageMd5 = "060021388200f6f0f447d0fcd9c64743";
constexpr const char* kCalibMd5 = "bef1df590ed75ed1f393692395e15482";
constexpr const char* kClockMd5 = "763a3ddaaefa621023f3c0dc22e276c9";
constexpr const char* kOffsetMd5 = "1b2a79973e8bf53d7b53acb71299cb57";

using tracker_test::hex;

// Joins the in-memory bytes of the values in argument order, without padding. The width comes from
// the argument type, so callers write `std::uint32_t{0}` for a 4-byte field, and three doubles
// give 24 bytes. No bytes are swapped: the result is little-endian on a little-endian machine.
template <class... T>
std::vector<std::uint8_t> le_bytes(T... values) {
    std::vector<std::uint8_t> out;
    auto put = [&](auto v) {
        auto at = out.size();
        // The pointer for the copy is taken after the resize, because growing the vector may move
        // its buffer.
        out.resize(at + sizeof v);
        std::memcpy(out.data() + at, &v, sizeof v);
    };
    (put(values), ...);
    return out;
}

// `pclose` waits for the child to exit, so `run_peer` returns after the peer has ended. The tests
// build on this: once `publish` is back, that publisher is gone.
struct PipeClose {
    void operator()(FILE* f) const noexcept { ::pclose(f); }
};

// Runs the rospy peer and returns what it printed.
std::string run_peer(const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/python3 '" ORVALE_TEST_PEER_PY "'";
    // The single quotes keep the shell from expanding an argument such as the md5 sum "*". An
    // argument must not contain a single quote itself.
    for (const auto& a : args) cmd += " '" + a + "'";
    // Error output is dropped so that it cannot mix with the JSON line that `call_service` parses.
    cmd += " 2>/dev/null";
    const std::unique_ptr<FILE, PipeClose> p(::popen(cmd.c_str(), "r"));
    // A peer that cannot be started looks like one that printed nothing.
    if (!p) return {};
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    return out;
}

// Publishes `bodies` as a rospy peer; an unchecked publisher serves our subscriber whatever md5
// sum it announces itself, as a publisher that does not check would.
void publish(const std::string& topic, const std::string& type, const std::string& md5,
             const std::vector<std::vector<std::uint8_t>>& bodies, const std::string& wait = "10",
             bool unchecked = false) {
    // `wait` is handed to the peer as text; it bounds how long the peer waits for our subscriber
    // before it publishes.
    std::vector<std::string> args = {"publish", "--topic", topic,    "--type", type,
                                     "--md5",   md5,       "--wait", wait};
    if (unchecked) args.push_back("--unchecked");
    // The bodies travel as hex text, one "--hex" pair per message and in the given order, because
    // raw bytes may include zeros, which a command line cannot carry.
    for (const auto& b : bodies) {
        args.push_back("--hex");
        args.push_back(hex(b));
    }
    // The peer's output is ignored, so a publisher that failed shows up later as a message that
    // never arrives.
    run_peer(args);
}

// Calls a SetCameraInfo service with a raw request body and returns the peer's first output line
// as JSON. Its "ok" tells whether the call itself went through; the service's own success flag is
// inside "hex".
json call_service(const std::string& service, const std::vector<std::uint8_t>& body) {
    auto out = run_peer({"call", "--service", service, "--type", "sensor_msgs/SetCameraInfo", "--md5",
                         kCalibMd5, "--hex", hex(body)});
    // Without a newline, `find` gives `npos` and the whole output is taken.
    auto line = out.substr(0, out.find('\n'));
    // With exceptions switched off, empty or broken output becomes a discarded JSON value instead
    // of a parse error.
    return json::parse(line, nullptr, false);
}

using tracker_test::LogRecorder;

// A SetCameraInfo request for the reference calibration of a 640 × 480 camera.
std::vector<std::uint8_t> calibration_request(const std::string& model = "plumb_bob") {
    // The header's sequence number, the two halves of its stamp and the length of an empty frame
    // id come first, then height before width, then the length of the model name.
    std::vector<std::uint8_t> b =
        le_bytes(std::uint32_t{0}, std::uint32_t{0}, std::uint32_t{0}, std::uint32_t{0}, std::uint32_t{480},
                 std::uint32_t{640}, static_cast<std::uint32_t>(model.size()));
    // The name goes in byte for byte and without a terminating zero, so "plumb\xff" reaches the
    // service as 6 bytes.
    b.insert(b.end(), model.begin(), model.end());
    // ROS puts a 32-bit count in front of an array of variable length but not in front of one of
    // fixed size; `counted` chooses between the two.
    auto add = [&](std::vector<double> v, bool counted) {
        if (counted) {
            auto n = le_bytes(static_cast<std::uint32_t>(v.size()));
            b.insert(b.end(), n.begin(), n.end());
        }
        for (double d : v) {
            auto x = le_bytes(d);
            b.insert(b.end(), x.begin(), x.end());
        }
    };
    // The distortion coefficients are the one variable-length array: a 4-byte count and five
    // doubles, 44 bytes.
    add({-0.25, 0.125, 0, 0, 0}, true);
    // The 3 × 3 camera matrix row by row, with focal length 500 and centre (320.5, 240.25).
    add({500, 0, 320.5, 0, 500, 240.25, 0, 0, 1}, false);
    add({1, 0, 0, 0, 1, 0, 0, 0, 1}, false);
    // The 3 × 4 projection matrix. The calibration test compares these twelve numbers with the end
    // of the YAML file, so change both together.
    add({500, 0, 320.5, 0, 0, 500, 240.25, 0, 0, 0, 1, 0}, false);
    // Binning, the region of interest and its one-byte flag. With "plumb_bob" the request comes to
    // 346 bytes, and this last byte is the one the shortened request in the calibration test
    // lacks.
    auto tail = le_bytes(std::uint32_t{0}, std::uint32_t{0}, std::uint32_t{0}, std::uint32_t{0},
                         std::uint32_t{0}, std::uint32_t{0}, std::uint8_t{0});
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// A file that does not exist reads as an empty string, so callers have to check for content where
// it matters.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

RosImage test_image(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
    RosImage im;
    im.width = w;
    im.height = h;
    // mono8 has one byte per pixel and the rows have no padding, so the step equals the width.
    im.step = w;
    im.encoding = "mono8";
    im.data.resize(static_cast<std::size_t>(w) * h);
    // Neighbouring pixels differ by 7 and values wrap at 256: with seed 1 the data starts 1, 8,
    // 15, and pixel 37 is 260 - 256 = 4. Shifted or swapped bytes therefore show in a comparison.
    for (std::size_t i = 0; i < im.data.size(); ++i) im.data[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return im;
}

// Gives a test its own master and home directory; the coordinator is started by the test itself,
// since some tests need it prepared differently or not at all. Environment changes and parameters
// must come before `start()`, which brings up the node.
class RosSide : public ::testing::Test {
protected:
    void SetUp() override {
        // Static, so it outlives the fixture object. A second test in the same process is skipped
        // before a master is made; `TearDown` still runs then and copes with the empty optionals.
        static bool node_started = false;
        if (node_started) GTEST_SKIP() << "one ROS node per process: run each test by itself (ctest does)";
        node_started = true;
        master_.emplace();
        master_->apply_to_this_process();
        // The calibration file is written below HOME, so a temporary home keeps the tests away
        // from the user's own ".ros" directory.
        home_.emplace("orvale-ros-home-");
        ::setenv("HOME", home_->path().c_str(), 1);
        ::unsetenv("ROS_NAMESPACE");
        ::unsetenv("ROS_HOSTNAME");
    }

    // The worker thread is never joined; it stops once the coordinator is gone. Wait for that,
    // so that it does not log while the process is being torn down.
    void TearDown() override {
        coordinator_.reset();
        // Waits at most 300 × 50 ms = 15 s, and not at all when no worker is running. A worker
        // that hangs then fails the check below instead of blocking the test program.
        for (int i = 0; i < 300 && ros_side::running_workers() > 0; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(ros_side::running_workers(), 0);
    }

    // Needs the master from `SetUp`. Tests that expect a registration call this before `start()`,
    // because the set-up talks to the coordinator before it returns.
    void start_coordinator(ros_fixture::CoordinatorOptions options = {}) {
        coordinator_.emplace(*master_, std::move(options));
    }

    // Sets a parameter at the master through its XML-RPC interface.
    void set_param(const std::string& name, XmlRpc::XmlRpcValue value) {
        XmlRpc::XmlRpcClient client("127.0.0.1", master_->port(), "/");
        XmlRpc::XmlRpcValue args, result;
        // The master's API takes the caller's id first, then the parameter name and its value.
        args[0] = "/test";
        args[1] = name;
        args[2] = value;
        // An ASSERT in a helper leaves the helper, not the test; the test carries on after it,
        // already marked as failed.
        ASSERT_TRUE(client.execute("setParam", args, result));
        client.close();
    }

    // Runs the real set-up with a fixed version, which the registration test finds again in its
    // log message. The result may hold an error, so check it before use.
    Result<RosStartup> start(const std::string& camera = "cam-1", std::uint32_t w = 640,
                             std::uint32_t h = 480, std::optional<std::uint8_t> bins = std::nullopt) {
        return ros_info_new(camera, "0.1.9", w, h, bins);
    }

    // Takes one message off the channel, or gives nullopt when none could be received within
    // `wait`. Tests also use it with a short wait to show that nothing more is coming.
    std::optional<FromRosMessage> next_from_ros(RosStartup& ros, std::chrono::milliseconds wait = 5s) {
        auto r = ros.rx_from_ros.recv_for(wait);
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    // The next message from the ROS side is the clock model (gain, offset).
    void expect_clock_model(RosStartup& ros, double gain, double offset) {
        // Takes whatever comes next, without skipping. A message that should have been refused
        // therefore fails the test even if the right one follows it.
        auto m = next_from_ros(ros);
        ASSERT_TRUE(m);
        auto* cm = std::get_if<from_ros::ClockModel>(&*m);
        ASSERT_TRUE(cm);
        // Exact comparison works for doubles here because the value travels as its 8 bytes and is
        // not recalculated.
        EXPECT_EQ(cm->gain, gain);
        EXPECT_EQ(cm->offset, offset);
    }

    // The next message from the ROS side is the frame offset `value`.
    void expect_frame_offset(RosStartup& ros, std::uint64_t value) {
        auto m = next_from_ros(ros);
        ASSERT_TRUE(m);
        // A message of another kind gives a null pointer, which the assertion catches before it is
        // dereferenced.
        auto* fo = std::get_if<from_ros::FrameOffset>(&*m);
        ASSERT_TRUE(fo);
        EXPECT_EQ(fo->value, value);
    }

    // Members are destroyed in reverse order, so a coordinator goes before the master it was
    // given. They are optionals because `SetUp` may skip before making them.
    std::optional<ros_fixture::RosMaster> master_;
    std::optional<ros_fixture::TempDir> home_;
    std::optional<ros_fixture::TestCoordinator> coordinator_;
};

// Lists the services in the order they were called. Records of other events, or without an "event"
// key, are passed over.
std::vector<std::string> call_order(const std::vector<json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        if (r.value("event", "") == "call") out.push_back(r["service"]);
    }
    return out;
}

TEST_F(RosSide, SetUpRegistersTheCameraAndNamesTheRealtimeAddress) {
    start_coordinator();
    auto ros = start();
    ASSERT_TRUE(ros) << ros.error().to_text();
    // The hyphen becomes an underscore, since ROS names do not allow hyphens.
    EXPECT_EQ(ros->ros_cam_name, "cam_1");
    EXPECT_EQ(ros->realtime_address, "127.0.0.1:" + std::to_string(coordinator_->udp_port()));
    // `ElementsAre` checks the order as well as the set: the version is asked for before the
    // camera is registered, and the address comes last.
    EXPECT_THAT(
        call_order(coordinator_->records()),
        ::testing::ElementsAre("get_version", "register_new_camera", "log_message", "get_listen_address"));
    auto reg = coordinator_->calls("register_new_camera").at(0)["fields"];
    // The second field is JSON text inside a string and is compared as text, so its key order and
    // the "100.0" matter.
    EXPECT_EQ(reg,
              json::parse(R"(["cam_1", "{\"expected_trigger_framerate\":100.0,\"width\":640,\"height\":480}",
                                    "/image_tracker_brisca_pelnix", "127.0.0.1", ""])"));
    EXPECT_EQ(coordinator_->calls("log_message").at(0)["fields"][2], "using pelnix2 0.1.9");
    // No parameters, no messages.
    EXPECT_FALSE(ros->rx_from_ros.try_recv());
}

TEST_F(RosSide, RegistersTheBinnedSize) {
    start_coordinator();
    auto ros = start("cam-1", 1280, 1024, 2);
    ASSERT_TRUE(ros) << ros.error().to_text();
    // The size passed in is the binned one; registration multiplies it by the bin count, 1280 × 2
    // = 2560 and 1024 × 2 = 2048.
    EXPECT_EQ(coordinator_->calls("register_new_camera").at(0)["fields"][1],
              R"({"expected_trigger_framerate":100.0,"width":2560,"height":2048})");
}

TEST_F(RosSide, ParametersBecomeMessagesInTheMastersOrder) {
    set_param("/Cam_A_01/gain_db", 6.0);
    set_param("/Cam_A_01/external_trigger", true);
    set_param("/Cam_A_01/exposure_usec", 5000);
    // Shares the beginning "/Cam_A_01" but belongs to another camera. Matching without the slash
    // after the name would pick it up, and its string value would not even convert to a gain.
    set_param("/Cam_A_01_2/gain_db", std::string("another camera's"));
    // The node's own private parameters lie under another prefix and must produce neither a
    // message nor an error.
    set_param("/image_tracker_brisca_pelnix/private", 1);
    start_coordinator();
    auto ros = start("Cam-A-01");
    ASSERT_TRUE(ros) << ros.error().to_text();
    std::vector<std::string> got;
    // No waiting is needed: the messages for parameters are already queued when `start()` returns.
    while (auto m = ros->rx_from_ros.try_recv()) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // `std::to_string` prints a double with six decimals, hence "gain 6.000000" below.
                if constexpr (std::is_same_v<T, from_ros::SetGainDb>)
                    got.push_back("gain " + std::to_string(v.value));
                if constexpr (std::is_same_v<T, from_ros::SetExternalTrigger>)
                    got.push_back(v.value ? "trigger on" : "trigger off");
                if constexpr (std::is_same_v<T, from_ros::SetExposureUsec>)
                    got.push_back("exposure " + std::to_string(v.value));
            },
            *m);
    }
    // The matcher accepts the three messages in whatever order they come and fails on a missing,
    // extra or different one.
    EXPECT_THAT(got, ::testing::UnorderedElementsAre("gain 6.000000", "trigger on", "exposure 5000"));
}

struct ParamCase {
    const char* test_name;
    const char* name;
    XmlRpc::XmlRpcValue value;
    // The whole error text, compared for equality.
    const char* error;
};
// `RosSide` is already a test fixture, so the parameter comes in through the interface class
// instead of a second fixture base.
class RosSideParameters : public RosSide, public ::testing::WithParamInterface<ParamCase> {};
TEST_P(RosSideParameters, AreRefusedWithTheirText) {
    set_param(GetParam().name, GetParam().value);
    // No coordinator is started, so the refusal has to come from the parameters alone.
    auto ros = start("Cam-A-01");
    ASSERT_FALSE(ros);
    EXPECT_EQ(ros.error().to_text(), GetParam().error);
}
// Types are not converted: an integer is no gain and 5000.0 is no exposure, and a gain must also
// be finite. For an unknown name the message gives the part after the camera's prefix,
// "sub/gain_db" for the nested one. The spelling "uknown" is part of the compared text.
INSTANTIATE_TEST_SUITE_P(
    Table, RosSideParameters,
    ::testing::Values(ParamCase{"GainAsInteger", "/Cam_A_01/gain_db", XmlRpc::XmlRpcValue(6),
                                "RosClientError: 'could not convert to double: Int(6)'"},
                      ParamCase{"GainNotFinite", "/Cam_A_01/gain_db", XmlRpc::XmlRpcValue(std::nan("")),
                                "RosClientError: 'could not convert to double: Double(NaN)'"},
                      ParamCase{"GainInfinite", "/Cam_A_01/gain_db", XmlRpc::XmlRpcValue(HUGE_VAL),
                                "RosClientError: 'could not convert to double: Double(inf)'"},
                      ParamCase{"ExposureAsDouble", "/Cam_A_01/exposure_usec", XmlRpc::XmlRpcValue(5000.0),
                                "RosClientError: 'could not convert to int: Double(5000.0)'"},
                      ParamCase{"TriggerAsString", "/Cam_A_01/external_trigger",
                                XmlRpc::XmlRpcValue(std::string("yes")),
                                "RosClientError: 'could not convert to bool: String(\"yes\")'"},
                      ParamCase{"UnknownName", "/Cam_A_01/exposure", XmlRpc::XmlRpcValue(1),
                                "uknown parameter starts with my prefix: exposure"},
                      ParamCase{"NestedName", "/Cam_A_01/sub/gain_db", XmlRpc::XmlRpcValue(1.0),
                                "uknown parameter starts with my prefix: sub/gain_db"}),
    [](const auto& info) { return std::string(info.param.test_name); });

struct NameCase {
    const char* test_name;
    const char* camera;
    const char* ros_namespace;  // null: none
};
class RosSideNames : public RosSide, public ::testing::WithParamInterface<NameCase> {};
// roscpp refuses such names with an exception; the set-up turns it into its error.
TEST_P(RosSideNames, InvalidNamesAreRosClientErrors) {
    // Has to happen before `start()`, because roscpp reads the variable when it is initialised.
    // `SetUp` has cleared it, so a null entry really means no namespace.
    if (GetParam().ros_namespace) ::setenv("ROS_NAMESPACE", GetParam().ros_namespace, 1);
    start_coordinator();
    auto ros = start(GetParam().camera);
    ASSERT_FALSE(ros);
    EXPECT_TRUE(ros.error().is<kind::RosClientError>()) << ros.error().to_text();
}
// Blanks and dots in a camera name are not replaced as hyphens are. The third case has a good
// camera name, so its failure comes from the namespace alone.
INSTANTIATE_TEST_SUITE_P(Table, RosSideNames,
                         ::testing::Values(NameCase{"BlankInCameraName", "cam 1", nullptr},
                                           NameCase{"DotInCameraName", "cam.1", nullptr},
                                           NameCase{"BlankInNamespace", "cam-1", "/bad ns"}),
                         [](const auto& info) { return std::string(info.param.test_name); });

TEST_F(RosSide, NoMasterIsARosClientError) {
    ::setenv("ROS_MASTER_URI",
             ("http://127.0.0.1:" + std::to_string(http_test_client::free_port()) + "/").c_str(), 1);
    // The address set above replaces the one from `SetUp`; the fixture's master is running but is
    // not the one the node looks for.
    auto ros = start();
    ASSERT_FALSE(ros);
    EXPECT_THAT(ros.error().to_text(), ::testing::HasSubstr("could not reach the ROS master"));
}

TEST_F(RosSide, ClockModelAndFrameOffsetBodiesOfExactLengthOnly) {
    // Made before `start()`, so that lines from the set-up are recorded too.
    LogRecorder logs;
    start_coordinator();
    auto ros = start();
    ASSERT_TRUE(ros) << ros.error().to_text();

    // 24 bytes are refused even though the first 16 would decode; then a good one.
    publish("/trig1/time_model", "tamsel/TriggerClockModel", kClockMd5,
            {le_bytes(9.0, 9.0, 9.0), le_bytes(2.5e-3, 1000.0)});
    // Had the 24-byte body been decoded from its start, a model of (9, 9) would arrive here first
    // and fail the check.
    expect_clock_model(*ros, 0.0025, 1000.0);

    publish("/cam_1/frame_offset", "std_msgs/UInt64", kOffsetMd5,
            {std::vector<std::uint8_t>(7, 1), std::vector<std::uint8_t>(9, 1),
             le_bytes(std::uint64_t{123456789})});
    // The 7-byte and 9-byte bodies lie on either side of the right length of 8, and neither may
    // yield an offset.
    expect_frame_offset(*ros, 123456789u);
    // A short silence shows that no refused body was delivered late.
    EXPECT_FALSE(next_from_ros(*ros, 300ms));

    const std::string t = logs.text();
    EXPECT_THAT(t, ::testing::HasSubstr(
                       "Failed to decode message: tamsel/TriggerClockModel body must be 16 bytes, got 24"));
    EXPECT_THAT(
        t, ::testing::HasSubstr("Failed to decode message: std_msgs/UInt64 body must be 8 bytes, got 7"));
    EXPECT_THAT(
        t, ::testing::HasSubstr("Failed to decode message: std_msgs/UInt64 body must be 8 bytes, got 9"));
}

// Publishers that announce another type or md5 sum, serving our subscriber anyway: their bodies
// would decode, but none is read; each is reported once, and a proper publisher is heard after them.
TEST_F(RosSide, PublishersOfAnotherTypeOrMd5SumAreNeverReadFrom) {
    LogRecorder logs;
    start_coordinator();
    auto ros = start();
    ASSERT_TRUE(ros) << ros.error().to_text();

    struct Foreign {
        const char* topic;
        const char* type;
        const char* md5;
        std::vector<std::uint8_t> body;
    };
    // Three publishers per topic: a wrong md5 sum, a wrong type, and the wildcard "*". Their
    // bodies have the right length and values of their own, so a body that did get through could
    // be recognised.
    const std::vector<Foreign> foreign = {
        {"/trig1/time_model", "tamsel/TriggerClockModel", "0123456789abcdef0123456789abcdef",
         le_bytes(1.0, 2.0)},
        {"/trig1/time_model", "tamsel/OtherClockModel", kClockMd5, le_bytes(3.0, 4.0)},
        {"/trig1/time_model", "tamsel/TriggerClockModel", "*", le_bytes(5.0, 6.0)},
        {"/cam_1/frame_offset", "std_msgs/UInt64", "34add168574510e6e17f5d23ecc077ef",
         le_bytes(std::uint64_t{7})},
        {"/cam_1/frame_offset", "std_msgs/Int64", kOffsetMd5, le_bytes(std::uint64_t{8})},
        {"/cam_1/frame_offset", "std_msgs/UInt64", "*", le_bytes(std::uint64_t{9})},
    };
    // Between starting and joining the threads nothing may return early: destroying a thread that
    // is still joinable ends the process.
    std::vector<std::thread> peers;
    for (const auto& f : foreign) {
        // Two messages each: the second must not bring a second log line. Six peers start at once
        // and each waits for the subscriber before it publishes; on a slow build (a sanitizer's)
        // joining them all takes longer than one peer alone, hence the longer wait.
        peers.emplace_back([&f] { publish(f.topic, f.type, f.md5, {f.body, f.body}, "30", true); });
    }
    // The foreign peers finish before the proper ones start. A body that had been read would be
    // ahead in the channel and fail the next check.
    for (auto& p : peers) p.join();

    publish("/trig1/time_model", "tamsel/TriggerClockModel", kClockMd5, {le_bytes(2.5e-3, 1000.0)});
    expect_clock_model(*ros, 0.0025, 1000.0);
    publish("/cam_1/frame_offset", "std_msgs/UInt64", kOffsetMd5, {le_bytes(std::uint64_t{42})});
    expect_frame_offset(*ros, 42u);
    EXPECT_FALSE(next_from_ros(*ros, 300ms));

    const std::string t = logs.text();
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        // Searching on from one position after the last match counts further occurrences and still
        // ends at the end of the text.
        for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    };
    // Three publishers with two messages each: one line per publisher gives 3, one line per
    // message would give 6.
    EXPECT_EQ(count("not reading /trig1/time_model from publisher "), 3u) << t;
    EXPECT_EQ(count("not reading /cam_1/frame_offset from publisher "), 3u) << t;
    for (const auto& f : foreign) {
        // The pair of type and md5 sum is different for each of the six, so this text picks out a
        // single publisher's line.
        EXPECT_EQ(count(std::string(": it announces type \"") + f.type + "\" with md5sum \"" + f.md5 + "\""),
                  1u)
            << f.type << " " << f.md5;
    }
    EXPECT_THAT(t, ::testing::HasSubstr("expected type tamsel/TriggerClockModel with md5sum " +
                                        std::string(kClockMd5)));
    EXPECT_THAT(t, ::testing::Not(::testing::HasSubstr("Failed to decode message")));
}

TEST_F(RosSide, CalibrationServiceWritesTheFileAndRefusesBadBodies) {
    LogRecorder logs;
    start_coordinator();
    auto ros = start();
    ASSERT_TRUE(ros) << ros.error().to_text();
    // The file is named after the converted camera name, "cam_1", not the "cam-1" given to
    // `start()`.
    const fs::path file = home_->path() / ".ros/camera_info/cam_1.yaml";

    auto reply = call_service("/cam_1/set_camera_info", calibration_request());
    // Byte 01 is success and the four zero bytes are the length of an empty status message.
    EXPECT_EQ(reply, json::parse(R"({"ok": true, "hex": "0100000000"})"));
    const std::string written = read_file(file);
    EXPECT_THAT(written,
                ::testing::StartsWith("---\nimage_width: 640\nimage_height: 480\ncamera_name: cam_1\n"));
    // Whole numbers are written without a decimal point, and the file ends without a newline.
    EXPECT_THAT(written,
                ::testing::EndsWith("projection_matrix:\n  rows: 3\n  cols: 4\n  data:\n    - 500\n    - 0\n"
                                    "    - 320.5\n    - 0\n    - 0\n    - 500\n    - 240.25\n    - 0\n"
                                    "    - 0\n    - 0\n    - 1\n    - 0"));

    // One byte too few and one too many: the request has to be used up exactly, so trailing bytes
    // are refused as well.
    auto shorter = calibration_request();
    shorter.pop_back();
    auto longer = calibration_request();
    longer.push_back(0);
    for (const auto& body : {shorter, longer}) {
        auto r = call_service("/cam_1/set_camera_info", body);
        // The default is the unwanted value, so a reply without "ok" fails the check too.
        EXPECT_EQ(r.value("ok", true), false) << r.dump();
        EXPECT_THAT(r.value("error", ""), ::testing::HasSubstr("Failed to parse passed arguments"));
    }
    EXPECT_EQ(read_file(file), written);

    // A distortion model that is not UTF-8 cannot be stored as YAML: refused, file kept.
    auto refused = call_service("/cam_1/set_camera_info", calibration_request("plumb\xff"));
    // Unlike the bodies of wrong length, this request parses. The call itself goes through, and
    // the refusal is in the service's reply.
    ASSERT_EQ(refused.value("ok", false), true) << refused.dump();
    const std::string reply_hex = refused["hex"];
    EXPECT_EQ(reply_hex.substr(0, 2), "00");
    const std::string reason = "distortion_model is not valid UTF-8";
    // The reply is hex text, so the reason is converted to hex before it is searched for.
    EXPECT_THAT(reply_hex,
                ::testing::HasSubstr(hex(std::vector<std::uint8_t>(reason.begin(), reason.end()))));
    EXPECT_EQ(read_file(file), written);
    // roscpp's own record of the refused call comes through the program's logging.
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr(
                    "Exception thrown while processing service call: Failed to parse passed arguments"));
}

TEST_F(RosSide, CalibrationDirectoryThatCannotBeMadeIsAFailureReply) {
    // A plain file named ".ros" makes it impossible to create ".ros/camera_info". The temporary
    // stream is closed at the end of the statement, before the node starts.
    std::ofstream(home_->path() / ".ros") << "a file where the directory should be";
    start_coordinator();
    auto ros = start();
    ASSERT_TRUE(ros) << ros.error().to_text();
    auto reply = call_service("/cam_1/set_camera_info", calibration_request());
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    const std::string h = reply["hex"];
    EXPECT_EQ(h.substr(0, 2), "00");  // success false, with a description
    // Ten hex digits are the success byte and the 4-byte length; anything beyond them is the
    // description itself.
    EXPECT_GT(h.size(), 10u);
}

// The node's namespace moves the node's own names, not the absolute ones.
void check_namespaced(const std::string& ns, ros_fixture::TestCoordinator& coordinator, RosStartup& ros,
                      const fs::path& home) {
    // The node name and the service below carry the namespace, while the frame offset topic and
    // the calibration file name stay without it.
    EXPECT_EQ(coordinator.calls("register_new_camera").at(0)["fields"][2],
              ns + "/image_tracker_brisca_pelnix");
    auto reply = call_service(ns + "/cam_1/set_camera_info", calibration_request());
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    EXPECT_TRUE(fs::exists(home / ".ros/camera_info/cam_1.yaml"));
    publish("/cam_1/frame_offset", "std_msgs/UInt64", kOffsetMd5, {le_bytes(std::uint64_t{5})});
    auto m = ros.rx_from_ros.recv_for(5s);
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::holds_alternative<from_ros::FrameOffset>(*m));
}

// Whether ctest gave `arg` on this test program's command line.
bool given_on_command_line(std::string_view arg) {
    const auto args = ros_side::process_arguments();
    // Compares whole arguments, so "__name:=" is not found in "__name:=cam_node".
    return std::find(args.begin(), args.end(), arg) != args.end();
}

TEST_F(RosSide, NamespacedNodeFromTheEnvironment) {
    ::setenv("ROS_NAMESPACE", "/rig", 1);
    // The variable is set after `SetUp` has cleared it and before `start()` brings up the node.
    start_coordinator();
    auto ros = start();
    ASSERT_TRUE(ros) << ros.error().to_text();
    check_namespaced("/rig", *coordinator_, *ros, home_->path());
}

// Run by ctest with the remapping argument "__ns:=/cmdline" on the command line.
TEST_F(RosSide, NamespacedNodeFromTheCommandLine) {
    // The argument cannot be added from inside the test, so a run without it is skipped and not
    // failed.
    if (!given_on_command_line("__ns:=/cmdline")) GTEST_SKIP() << "needs __ns:=/cmdline on the command line";
    ::setenv("ROS_NAMESPACE", "/ignored", 1);
    // With both given, the command line wins: the names checked below begin with "/cmdline", not
    // with the "/ignored" from the environment.
    start_coordinator();
    auto ros = start();
    ASSERT_TRUE(ros) << ros.error().to_text();
    check_namespaced("/cmdline", *coordinator_, *ros, home_->path());
}

// "__name:=" with nothing after it would make the node "/"; it is refused like other invalid names.
TEST_F(RosSide, EmptyNodeNameFromTheCommandLine) {
    if (!given_on_command_line("__name:=")) GTEST_SKIP() << "needs __name:= on the command line";
    start_coordinator();
    auto ros = start();
    ASSERT_FALSE(ros);
    EXPECT_TRUE(ros.error().is<kind::RosClientError>()) << ros.error().to_text();
    EXPECT_THAT(ros.error().to_text(), ::testing::HasSubstr("node names cannot be empty"));
    // The coordinator runs just for this check: the name is refused before a camera is registered.
    EXPECT_TRUE(coordinator_->calls("register_new_camera").empty());
}

TEST_F(RosSide, PeriodicImagesReachAnImageRawSubscriber) {
    start_coordinator();
    auto ros = start();
    ASSERT_TRUE(ros) << ros.error().to_text();
    const fs::path out = home_->path() / "received.jsonl";
    // Runs beside the test instead of through `run_peer`, which would block until the peer ended
    // while the images still have to be sent.
    ros_fixture::ChildProcess sub(
        {"/usr/bin/python3", ORVALE_TEST_PEER_PY, "subscribe", "--topic", "/cam_1/image_raw", "--type",
         "sensor_msgs/Image", "--md5", kImageMd5, "--count", "1", "--timeout", "30", "--out", out.string()},
        master_->env(), home_->path() / "sub.log");
    const RosImage image = test_image(5, 3, 1);
    std::vector<std::uint8_t> want;
    // The expected body comes from the program's own encoder, so this checks that the image
    // arrives unchanged, not the encoding itself.
    roslink::encode_ros_image(image, want);
    // Offer the image every 0.2 s, as the tracker does, until the subscriber has one.
    for (int i = 0; i < 200 && sub.running(); ++i) {
        // Up to 200 rounds of 0.2 s, 40 s in all, outlast the subscriber's timeout of 30, so the
        // loop normally ends with the subscriber.
        ASSERT_TRUE(ros->tx_to_ros.send(to_ros::PeriodicImage{image}));
        std::this_thread::sleep_for(200ms);
    }
    auto lines = read_file(out);
    // An empty file means the subscriber got nothing; its log is printed to show why.
    ASSERT_FALSE(lines.empty()) << sub.log_tail();
    EXPECT_EQ(json::parse(lines.substr(0, lines.find('\n')))["hex"], hex(want));
}

TEST_F(RosSide, RequestedImageIsUploadedWithSetImage) {
    start_coordinator();
    auto ros = start();
    ASSERT_TRUE(ros) << ros.error().to_text();
    const RosImage image = test_image(4, 2, 3);
    ASSERT_TRUE(ros->tx_to_ros.send(to_ros::RequestedImage{image}));
    // `send` only queues the image and the worker makes the call later, so the test has to wait
    // for it.
    auto calls = coordinator_->wait_for_calls("set_image", 1);
    ASSERT_EQ(calls.size(), 1u);
    // The request starts with the length 5 and the name "cam_1", followed by two 4-byte zero
    // fields and the image, which the encoder appends to what is already there.
    std::vector<std::uint8_t> want = le_bytes(std::uint32_t{5});
    for (char c : std::string("cam_1")) want.push_back(static_cast<std::uint8_t>(c));
    auto zeros = le_bytes(std::uint32_t{0}, std::uint32_t{0});
    want.insert(want.end(), zeros.begin(), zeros.end());
    roslink::encode_ros_image(image, want);
    EXPECT_EQ(calls[0]["hex"], hex(want));
}

TEST_F(RosSide, StalledCoordinatorKeepsTheImageQueueBounded) {
    LogRecorder logs;
    start_coordinator();
    // Set before `start()`, so that the first upload already meets the delay.
    coordinator_->set_behaviour(R"({"set_image": [{"delay": 60}]})");
    auto ros = start();
    ASSERT_TRUE(ros) << ros.error().to_text();
    ASSERT_TRUE(ros->tx_to_ros.send(to_ros::RequestedImage{test_image(640, 480, 0)}));
    // Once the coordinator has the call, the worker is held in it and cannot empty the queue while
    // the periodic images come in.
    ASSERT_EQ(coordinator_->wait_for_calls("set_image", 1).size(), 1u);
    // The worker is stuck in the call; the tracker goes on handing over images.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(ros->tx_to_ros.send(to_ros::PeriodicImage{test_image(640, 480, 1)}));
    // Polls for up to 500 × 10 ms = 5 s and stops as soon as the line appears; a timeout is caught
    // by the last check.
    for (int i = 0; i < 500 && logs.text().find("periodic images replaced") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    // The 50 sends all succeed although nothing is taken out, so the limit must hold by replacing
    // waiting images, not by refusing or blocking the sender.
    EXPECT_LE(ros->tx_to_ros.queue()->largest(), ImageQueue::kMaxPeriodic);
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("periodic images replaced"));
}

// ---- the tracker end to end ----------------------------------------------------------------

grabline::Frame make_frame(std::uint32_t w, std::uint32_t h, std::uint64_t fno, std::mt19937& rng,
                           std::optional<std::pair<int, int>> spot) {
    grabline::Frame f;
    f.image_data.resize(static_cast<std::size_t>(w) * h);
    std::uniform_int_distribution<int> noise(0, 4);
    // The background is 40 to 44, well below the 150 and 250 of the spot.
    for (auto& p : f.image_data) p = static_cast<std::uint8_t>(40 + noise(rng));
    // Draws a 3 × 3 spot with its peak in the middle. The position is not checked against the
    // image, so it must be at least one pixel away from the edges.
    if (spot) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                f.image_data[static_cast<std::size_t>(spot->second + dy) * w +
                             static_cast<std::size_t>(spot->first + dx)] = dx == 0 && dy == 0 ? 250 : 150;
            }
        }
    }
    f.frame_number = fno;
    f.roi = grabline::FrameROI{0, 0, w, h};
    // One byte per pixel and no padding, as in the mono8 images above.
    f.stride = w;
    f.host_timestamp = grabline::DateTime::now_utc();
    f.pixel_format = grabline::PixelFormat::mono8();
    return f;
}

TEST_F(RosSide, PointTrackerEndToEnd) {
    ::unsetenv("QUILLON_BIN_PIXELS");
    // The replies are set up before the tracker exists, so that its first poll already finds the
    // request for an image.
    start_coordinator();
    // The first poll asks for an image; later polls find nothing queued.
    coordinator_->set_behaviour(
        R"({"get_and_clear_commands": [{"reply": ["{\"get_im\": null}"]}, {"reply": ["{}"]}]})");
    // `cam_rx` is not read here but stays alive until the end of the test, which keeps the
    // tracker's channel to the camera open.
    auto [cam_tx, cam_rx] = orvale::make_channel<CamArg>(100);
    const std::uint32_t w = 64, h = 48;
    auto tracker =
        PointTracker::create("cam-1", w, h, TrackingConfig{}, std::move(cam_tx), "0.1.9", ros_info_starter());
    ASSERT_TRUE(tracker) << tracker.error().to_text();

    // A fixed seed makes the noise the same on each run.
    std::mt19937 rng(7);
    std::uint64_t fno = 0;
    // Thirty frames of background come first, so the tracker has seen the scene without a spot
    // before one appears.
    for (; fno < 30; ++fno) ASSERT_TRUE(tracker->process_frame(make_frame(w, h, fno, rng, std::nullopt)));
    // Frames with a spot until the coordinator has datagrams and the requested image.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Ends when both results are in or after 20 s. Running out of time is no failure here; the
    // assertions after the loop decide.
    while (std::chrono::steady_clock::now() < deadline &&
           (coordinator_->datagrams().size() < 5 || coordinator_->calls("set_image").empty())) {
        // Moves the spot one pixel per frame through x = 20 to 39, starting at 30 for frame 30.
        // That stays clear of the edges of the 64 × 48 image.
        const int x = 20 + static_cast<int>(fno % 20);
        auto pts = tracker->process_frame(make_frame(w, h, fno, rng, std::pair{x, 24}));
        ++fno;
        ASSERT_TRUE(pts) << pts.error().to_text();
        // Gives the worker and the coordinator time between frames.
        std::this_thread::sleep_for(20ms);
    }
    auto grams = coordinator_->datagrams();
    ASSERT_GE(grams.size(), 5u);
    const std::string h0 = grams.back()["hex"];
    std::vector<std::uint8_t> bytes;
    // Two hex digits make one byte; the bound of i + 1 keeps a last odd digit from being read as a
    // pair.
    for (std::size_t i = 0; i + 1 < h0.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(h0.substr(i, 2), nullptr, 16)));
    auto d = testing_decoder::decode(bytes);
    EXPECT_EQ(d.name, "cam_1");
    ASSERT_FALSE(d.points.empty());
    // The row is 24 in all spot frames, while x depends on which frame the last datagram came
    // from, so only y is compared.
    EXPECT_NEAR(d.points[0].y, 24.0, 0.5);

    auto uploads = coordinator_->calls("set_image");
    ASSERT_FALSE(uploads.empty());
    // The upload is the answer to the "get_im" of the first poll, and its fourth field is the
    // image, here in the full frame size.
    EXPECT_EQ(uploads[0]["fields"][3]["width"], w);
    EXPECT_EQ(uploads[0]["fields"][3]["height"], h);
}

}  // namespace
}  // namespace image_tracker
