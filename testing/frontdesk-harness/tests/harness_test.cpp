// The harness's own parts that tests and browser tests rely on: the state commands of its
// control interface.
#include <cmath>

#include <gtest/gtest.h>

#include "control.h"
#include "frontdesk_harness/harness.h"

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

}  // namespace
}  // namespace frontdesk_harness
