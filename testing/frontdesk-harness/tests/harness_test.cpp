// The harness's own parts that tests and browser tests rely on: the state commands of its
// control interface; and the back end, assembled as the program assembles it, under hostile
// peers.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "control.h"
#include "frontdesk_harness/harness.h"
#include "http_test_client/client.h"

namespace frontdesk_harness {
namespace {

using nlohmann::json;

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

}  // namespace
}  // namespace frontdesk_harness
