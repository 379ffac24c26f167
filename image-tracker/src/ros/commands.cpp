// The coordinator's queued commands for this camera, turned into messages for the tracker.
#include <orvale/log.h>
#include <orvale/peer_log.h>

#include "ros/coordinator_client.h"
#include "ros/limited_json.h"
#include "ros/ros_log.h"

namespace image_tracker::roslink {

namespace {

using ros_side::ros_log;

using Json = nlohmann::json;

// Members left over, for the "unimplemented" lines: keys in ascending order with their values.
std::string render_members(const Json& object) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : object.items()) {
        if (!first) out += ", ";
        first = false;
        // Wrapping the key in Json gives it quotes and escapes. The replace handler matters
        // because dump otherwise throws on a string that is not valid UTF-8.
        out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ": ";
        out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return out + "}";
}

// Takes a member out of an object; empty when it was not there.
std::optional<Json> take(Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    // The value is moved out first, since erase invalidates the iterator. A member holding JSON
    // null still comes back as a value, distinct from the empty result for a missing one.
    Json v = std::move(*it);
    object.erase(it);
    return v;
}

Result<void> send(orvale::Sender<FromRosMessage>& tx, FromRosMessage m) {
    if (!tx.try_send(std::move(m)))
        return orvale::fail(ImageTrackerError(kind::RosClientError{"SendError(..)"}));
    return {};
}

ImageTrackerError json_error(const Json& v, const char* expected) {
    return ImageTrackerError(
        kind::JsonError{"invalid type: " + describe_json_value(v) + ", expected " + expected});
}

}  // namespace

// Members are handled in the fixed order below, whatever their order in the reply. Nothing is
// rolled back: {"get_im": null, "quit": 1} queues GetImage and then fails with ExpectedBool. An
// empty object succeeds and sends nothing.
Result<void> apply_commands(std::string_view reply, std::string_view ros_cam_name,
                            orvale::Sender<FromRosMessage>& tx) {
    ParsedJson doc = ORVALE_TRY(read_json_limited(reply));
    // A reference into doc, so the takes below shrink the parsed document itself until only
    // unrecognised members remain.
    Json& cmds = doc.value;
    if (!cmds.is_object()) return orvale::fail(ImageTrackerError(kind::ExpectedObject{}));

    if (auto v = take(cmds, "get_im")) {
        // The member's presence is the command; null is the one value accepted with it.
        if (!v->is_null()) return orvale::fail(ImageTrackerError(kind::ExpectedNull{}));
        if (auto r = send(tx, from_ros::GetImage{}); !r) return r;
    }
    if (auto v = take(cmds, "take_bg")) {
        if (!v->is_null()) return orvale::fail(ImageTrackerError(kind::ExpectedNull{}));
        if (auto r = send(tx, from_ros::TakeBackground{}); !r) return r;
    }
    if (auto set = take(cmds, "set")) {
        if (!set->is_object()) return orvale::fail(ImageTrackerError(kind::ExpectedObject{}));
        if (auto v = take(*set, "expected_trigger_framerate")) {
            // Integers pass too: 100 becomes 100.0f. The value is read as a double and then
            // narrowed.
            if (!v->is_number()) return orvale::fail(json_error(*v, "f32"));
            auto r = send(tx, from_ros::SetExpectedTriggerFramerate{static_cast<float>(v->get<double>())});
            if (!r) return r;
        }
        if (auto v = take(*set, "collecting_background")) {
            if (!v->is_boolean()) return orvale::fail(json_error(*v, "a boolean"));
            if (auto r = send(tx, from_ros::SetCollectingBackground{v->get<bool>()}); !r) return r;
        }
        if (auto v = take(*set, "color_filter")) {
            if (!v->is_boolean()) return orvale::fail(json_error(*v, "a boolean"));
            // The type is checked as for the other settings, but the value is only logged; no
            // message goes to the tracker.
            SPDLOG_LOGGER_ERROR(ros_log(), "ignoring: {} color_filter: {}", ros_cam_name, v->get<bool>());
        }
        // Known settings were taken out above, so what is left is unknown. It is logged without
        // failing the call.
        if (!set->empty()) {
            SPDLOG_LOGGER_ERROR(ros_log(), "unimplemented: {} handle set_obj: {}", ros_cam_name,
                                orvale::peer_text(render_members(*set)));
        }
    }
    if (auto v = take(cmds, "quit")) {
        if (!v->is_boolean()) return orvale::fail(ImageTrackerError(kind::ExpectedBool{}));
        // False is valid and sends nothing. Handled last, Quit is sent after the other messages
        // from the same reply.
        if (v->get<bool>()) {
            if (auto r = send(tx, from_ros::Quit{}); !r) return r;
        }
    }
    // The whole "set" object was removed from cmds, so its leftovers are not reported a second
    // time here.
    if (!cmds.empty()) {
        SPDLOG_LOGGER_ERROR(ros_log(), "unimplemented: {} handle cmd_object: {}", ros_cam_name,
                            orvale::peer_text(render_members(cmds)));
    }
    return {};
}

std::string_view PollError::context() const {
    return stage == Stage::Call ? "get cam commands" : "error during periodic update";
}

orvale::Result<void, PollError> periodic_update(const ServiceClient& client, std::string_view ros_cam_name,
                                                orvale::Sender<FromRosMessage>& tx) {
    auto reply = call_get_and_clear_commands(client, ros_cam_name);
    if (!reply) return orvale::fail(PollError{PollError::Stage::Call, std::move(reply).error()});
    auto r = apply_commands(*reply, ros_cam_name, tx);
    // Stage::Commands means a reply did arrive, and messages sent before the failing member stay
    // sent; with Stage::Call nothing was sent to the tracker.
    if (!r) return orvale::fail(PollError{PollError::Stage::Commands, std::move(r).error()});
    return {};
}

}  // namespace image_tracker::roslink
