// The harness's own parts that tests and browser tests rely on: the state commands of its
// control interface; and the back end, assembled as the program assembles it, under hostile
// peers.
#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control.h"
#include "frontdesk_harness/harness.h"
#include "http_test_client/client.h"

namespace frontdesk_harness {
namespace {

using nlohmann::json;

// The commands as the harness reads them from the pipe the test writes: the whole lines in order,
// then none at the end. A last line that the input ends inside is a command cut short, not
// taken: "stream" alone would stop the frames that "stream {"fps":30}" starts.
TEST(NextCommand, TakesWholeLinesOnly) {
    for (const std::string text : {"frame\nstream {\"fps\":30}\nstream", "frame\nstream {\"fps\":30}\n"}) {
        SCOPED_TRACE(text);
        std::istringstream in(text);
        EXPECT_EQ(next_command(in), "frame");
        EXPECT_EQ(next_command(in), "stream {\"fps\":30}");
        EXPECT_EQ(next_command(in), std::nullopt);
    }
}

TEST(ApplyStateJson, SetsTheGivenMembersOrNothing) {
    orvale::ServerState s = default_server_state(640, 480);
    ASSERT_TRUE(apply_state_json(s, json::parse(R"({"is_recording":true,"gain":{"current":3.5},
        "recording_filename":"a.fmf","trigger_selector":"FrameBurstStart","measured_fps":null,
        "last_set_exp_config":{"error_message":"bad"}})")));
    EXPECT_TRUE(s.is_recording);
    EXPECT_EQ(s.gain.current, 3.5);
    EXPECT_EQ(s.gain.name, "gain") << "members not given keep their value";
    EXPECT_EQ(s.recording_filename, "a.fmf");
    EXPECT_EQ(s.trigger_selector, grabline::TriggerSelector::FrameBurstStart);
    EXPECT_TRUE(std::isnan(s.measured_fps));
    EXPECT_EQ(s.last_set_exp_config.error_message, "bad");

    const orvale::ServerState before = default_server_state(640, 480);
    for (const char* bad : {R"({"is_recording":true,"bogus":1})", R"({"gain_auto":"Sometimes"})",
                            R"({"image_width":-1})", R"({"gain":{"current":"high"}})", R"([1])"}) {
        orvale::ServerState t = before;
        EXPECT_FALSE(apply_state_json(t, json::parse(bad))) << bad;
        EXPECT_EQ(t, before) << bad << " changed the state";
    }
}

// The state command takes every member in the form the state event writes it.
TEST(ApplyStateJson, EveryMemberOfTheStateEventReadsBack) {
    orvale::ServerState want;
    want.is_recording = true;
    want.format_str = "f%Y.fmf";
    want.camera_name = "cam";
    want.recording_filename = "r.fmf";
    want.recording_framerate = orvale::FrameRate::Fps100;
    want.gain_auto = grabline::AutoMode::Once;
    want.gain = orvale::RangedValue{"g", "dB", 1.5, -2.0, 3.0};
    want.exposure_auto = grabline::AutoMode::Continuous;
    want.exposure_time = orvale::RangedValue{"e", "us", 100.0, 10.0, 1e6};
    want.trigger_mode = grabline::TriggerMode::On;
    want.trigger_selector = grabline::TriggerSelector::AcquisitionStart;
    want.image_width = 7;
    want.image_height = 4294967295u;
    want.is_tracking = true;
    want.do_quit = true;
    want.measured_fps = 12.5f;
    want.is_saving_tracking = true;
    want.last_set_exp_config = orvale::SetExpConfigResult{"buf", "why"};
    want.actual_exp_config_yaml = "yaml";
    const json event = json::parse(orvale::serialize_server_state(want));
    orvale::ServerState got = default_server_state(640, 480);
    ASSERT_TRUE(apply_state_json(got, event.at("frontdesk")));
    EXPECT_EQ(got, want);
}

TEST(ApplyStateJson, RefusalsNameTheMemberAndWhatItTakes) {
    struct Case {
        const char* fields;
        const char* error;
    };
    const Case cases[] = {
        {R"([1])", "expected an object of state members"},
        {R"({"bogus":1})", "unknown member \"bogus\""},
        {R"({"gain":{"bogus":1}})", "unknown member \"gain.bogus\""},
        {R"({"gain":3})", "member \"gain\": expected an object"},
        {R"({"gain":{"current":"high"}})", "member \"gain.current\": expected a number"},
        {R"({"gain":{"unit":null}})", "member \"gain.unit\": expected a string"},
        {R"({"is_tracking":1})", "member \"is_tracking\": expected true or false"},
        {R"({"gain_auto":"Sometimes"})", "member \"gain_auto\": expected a variant name"},
        {R"({"image_width":-1})", "member \"image_width\": expected an unsigned 32-bit integer"},
        {R"({"image_height":4294967296})", "member \"image_height\": expected an unsigned 32-bit integer"},
        {R"({"measured_fps":"x"})", "member \"measured_fps\": expected a number or null"},
        {R"({"recording_filename":1})", "member \"recording_filename\": expected a string or null"},
        {R"({"last_set_exp_config":{"error_message":3}})",
         "member \"last_set_exp_config.error_message\": expected a string or null"},
    };
    for (const Case& c : cases) {
        orvale::ServerState s = default_server_state(640, 480);
        auto r = apply_state_json(s, json::parse(c.fields));
        ASSERT_FALSE(r) << c.fields;
        EXPECT_EQ(r.error().to_text(), c.error) << c.fields;
    }
}

using http_test_client::Connection;
using namespace std::chrono_literals;

// An event stream from the loopback address `from`, its head read.
std::unique_ptr<Connection> open_stream(std::uint16_t port, const char* from, std::string_view extra = {}) {
    auto c = std::make_unique<Connection>(port, 5s, 0, from);
    c->write("GET /orvale-events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n" +
             std::string(extra) + "\r\n");
    return c;
}

TEST(HostilePeers, FatHeadsAreRefusedAndAFloodFromThePagesAddressLeavesThePageItsStream) {
    auto h = Harness::start(HarnessOptions{}, default_server_state(64, 48));
    ASSERT_TRUE(h);
    const std::uint16_t port = (*h)->port();

    std::string empty_fields;
    for (int i = 0; i < 4000; ++i) empty_fields += "a:\r\n";
    auto fat = open_stream(port, "127.0.0.1", empty_fields);
    EXPECT_EQ(fat->read_response().status, 431);
    EXPECT_TRUE(fat->closed_by_server());

    auto page = open_stream(port, "127.0.0.1");
    ASSERT_EQ(page->read_head().status, 200);
    ASSERT_TRUE(page->next_event());
    // More new streams from the page's own address than the address may hold.
    std::vector<std::unique_ptr<Connection>> flood;
    for (int i = 0; i < 140; ++i) {
        flood.push_back(open_stream(port, "127.0.0.1"));
        ASSERT_EQ(flood.back()->read_head().status, 200);
    }
    EXPECT_TRUE(flood[flood.size() - 2]->closed_by_server(2s));
    EXPECT_FALSE(page->closed_by_server(50ms));
    (*h)->modify_state([](orvale::ServerState& s) { s.is_recording = true; });
    auto event = page->next_event();
    ASSERT_TRUE(event);
    EXPECT_NE(event->find("\"is_recording\":true"), std::string::npos);
}

// Streams that close are announced gone to the live view without waiting for the state to
// change: each one kept would hold its buffers for as long as the state stays the same.
TEST(HostilePeers, ClosedStreamsAreAnnouncedGoneWithoutAStateChange) {
    auto h = Harness::start(HarnessOptions{}, default_server_state(64, 48));
    ASSERT_TRUE(h);
    // The server sees a close within milliseconds; the bound leaves a busy machine seconds.
    auto count_becomes = [&](std::size_t n) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while ((*h)->connection_count() != n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        return (*h)->connection_count();
    };
    std::vector<std::unique_ptr<Connection>> streams;
    for (int i = 0; i < 20; ++i) {
        streams.push_back(open_stream((*h)->port(), "127.0.0.1"));
        ASSERT_EQ(streams.back()->read_head().status, 200);
        ASSERT_TRUE(streams.back()->next_event());
    }
    ASSERT_EQ(count_becomes(20), 20u);
    streams.resize(5);
    EXPECT_EQ(count_becomes(5), 5u);
    streams.clear();
    EXPECT_EQ(count_becomes(0), 0u);
}

}  // namespace
}  // namespace frontdesk_harness
