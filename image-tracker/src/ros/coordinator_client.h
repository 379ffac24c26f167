// The coordinator's six services as the tracker's ROS side calls them: waiting for a service at
// the master, a TCPROS client of our own (so a failure reply's text reaches the caller), the
// request and reply layouts, the realtime destination, and the command poll.
//
// Everything read from a peer (master replies, connection headers, reply bodies, strings) is
// checked against a cap before anything is allocated for it. Connecting and the connection-header
// exchange have a deadline; after the request is written a call waits for the coordinator's reply
// as long as the coordinator takes, or until the connection fails.
//
// Nothing here includes roscpp: the node's master URI, full name and advertised host are handed in
// by the caller, which owns the node.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <orvale/channel.h>
#include <orvale/result.h>

#include "image_tracker/error.h"
#include "image_tracker/ros_messages.h"

namespace image_tracker::roslink {

// Caps on what a peer may make us allocate.
inline constexpr std::size_t kMaxHeaderBytes = 1u << 20;       // one TCPROS connection header
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;        // one reply body or error text
inline constexpr std::size_t kMaxMasterReplyBytes = 1u << 20;  // one XML-RPC reply from the master
// Deadlines for steps that a working peer finishes at once.
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kHeaderTimeout{10};
inline constexpr std::chrono::seconds kWaitForServiceTimeout{60};
inline constexpr std::chrono::milliseconds kWaitForServicePoll{100};
inline constexpr std::chrono::seconds kWaitForServiceReminder{10};

// One coordinator service's identity on the wire.
struct ServiceId {
    std::string_view name;  // absolute service name
    std::string_view type;  // ROS service type
    std::string_view md5sum;
};

namespace services {
inline constexpr ServiceId get_version{"/brisca_corvane/get_version", "ros_brisca/CorvaneGetVersion",
                                       "ea6caee1d037bfdd56d347874728af92"};
inline constexpr ServiceId register_new_camera{"/brisca_corvane/register_new_camera",
                                               "ros_brisca/CorvaneRegisterNewCamera",
                                               "88242a4ad31613260300efb324b9632d"};
inline constexpr ServiceId get_and_clear_commands{"/brisca_corvane/get_and_clear_commands",
                                                  "ros_brisca/CorvaneGetAndClearCommands",
                                                  "985d7cf54f69017ead1d908de2cb6bf6"};
inline constexpr ServiceId set_image{"/brisca_corvane/set_image", "ros_brisca/CorvaneSetImage",
                                     "6aaa9c13a8bfe9ee858a749b7b7bafc7"};
inline constexpr ServiceId log_message{"/brisca_corvane/log_message", "ros_brisca/CorvaneLogMessage",
                                       "2a20c1ce9ffdb7968add0314dfa7c273"};
inline constexpr ServiceId get_listen_address{"/brisca_corvane/get_listen_address",
                                              "ros_brisca/CorvaneGetListenAddress",
                                              "ae41a8ae42807a8c01a54571aa9c1ff4"};
// In the order in which the set-up waits for them.
inline constexpr std::array<ServiceId, 6> all{get_version, register_new_camera, get_and_clear_commands,
                                              set_image,   log_message,         get_listen_address};
}  // namespace services

// Who is calling: the node's master, full name (the caller id) and advertised host.
struct NodeIdentity {
    std::string master_uri;  // "http://host:port/" or "rosrpc://host:port"; a path is ignored
    std::string caller_id;   // e.g. "/image_tracker_brisca_pelnix"
    std::string host;        // the host name the node advertises
};

// Asks the master once where the service is served: the "rosrpc://host:port" address, or
// RosClientError with the master's text ("no provider" and the like) or the transport failure.
Result<std::string> lookup_service(const NodeIdentity& node, std::string_view service,
                                   std::chrono::steady_clock::duration deadline = kWaitForServiceTimeout);

// Polls the master every 100 ms until it knows a provider of the service; fails with
// RosClientError after `timeout`, or at once on any other answer or failure of the master.
// When the first look-up finds no provider it logs, at info level, the service and the time it
// waits at most, and then again after each `reminder` while the wait lasts.
Result<void> wait_for_service(const NodeIdentity& node, std::string_view service,
                              std::chrono::steady_clock::duration timeout = kWaitForServiceTimeout,
                              std::chrono::steady_clock::duration reminder = kWaitForServiceReminder);

// A client bound to the address the master gave when it was made; each call opens its own
// connection. Usable from one thread at a time.
class ServiceClient {
public:
    // Looks the service up at the master once.
    static Result<ServiceClient> create(const NodeIdentity& node, const ServiceId& service);
    // A client for a known address (tests).
    ServiceClient(std::string caller_id, ServiceId service, std::string address);

    // One call: the serialised request fields in, the reply body (without its length) out.
    // Failures are RosClientError: the connection's failure, a header without "callerid" (with
    // the peer's "error" text when it sent one), a length over its cap, or the coordinator's
    // failure text as it sent it.
    Result<std::vector<std::uint8_t>> call(std::span<const std::uint8_t> request) const;

    const std::string& address() const { return address_; }
    const ServiceId& service() const { return service_; }

    // Deadline for connecting and for the connection-header exchange (tests shorten it).
    void set_handshake_timeout(std::chrono::milliseconds t) { handshake_timeout_ = t; }

private:
    std::string caller_id_;
    ServiceId service_;
    std::string address_;  // "rosrpc://host:port"
    std::chrono::milliseconds handshake_timeout_ = kHeaderTimeout;
};

// The ROS 1 serialisation of a sensor_msgs/Image, appended to `out`.
void encode_ros_image(const RosImage& image, std::vector<std::uint8_t>& out);

// The six calls. Failures are RosClientError with the transport's or the coordinator's text; a
// reply that does not decode into its fields (short, or bytes left over) fails too.
Result<std::string> call_get_version(const ServiceClient& client);
Result<std::int32_t> call_register_new_camera(const ServiceClient& client, std::string_view ros_cam_name,
                                              std::string_view camera_json, std::string_view node_name,
                                              std::string_view host);
Result<std::string> call_get_and_clear_commands(const ServiceClient& client, std::string_view ros_cam_name);
Result<void> call_set_image(const ServiceClient& client, std::string_view ros_cam_name,
                            const RosImage& image);
Result<void> call_log_message(const ServiceClient& client, std::string_view ros_cam_name, float time,
                              std::string_view text);
Result<std::string> call_get_listen_address(const ServiceClient& client);

// {"expected_trigger_framerate":100.0,"width":W*bins,"height":H*bins}; bins 1 when absent, the
// products unsigned 32-bit.
std::string register_camera_json(std::uint32_t width, std::uint32_t height, std::optional<std::uint8_t> bins);
// Seconds since the Unix epoch as float32, as log_message carries them.
float log_message_time(std::chrono::system_clock::time_point now);

// Reads get_listen_address's reply: first as a Unix socket ({"filename": ...} or [filename]),
// then as UDP ({"host": ..., "port": u32} or [host, port]); JsonError with the second attempt's
// failure when neither fits. Nesting deeper than 64 levels is a JsonError.
Result<AddrInfo> read_listen_address(std::string_view text);

// What the set-up keeps of the coordinator, after waiting for all six services, calling
// get_version, register_new_camera, log_message and get_listen_address.
struct CoordinatorLink {
    ServiceClient get_and_clear_commands;
    ServiceClient set_image;
    ServiceClient log_message;
    std::string realtime_address;  // "file://<path>" or "<host>:<port>"
};

// The coordinator part of the ROS side's set-up, in its order. Errors: RosClientError (a wait,
// a client or a call), Msg "expected port -1", JsonError (listen address).
Result<CoordinatorLink> connect_coordinator(
    const NodeIdentity& node, std::string_view ros_cam_name, std::string_view version, std::uint32_t width,
    std::uint32_t height, std::optional<std::uint8_t> bins,
    std::chrono::steady_clock::duration wait_timeout = kWaitForServiceTimeout);

// Applies one get_and_clear_commands reply: sends GetImage, TakeBackground,
// SetExpectedTriggerFramerate, SetCollectingBackground and Quit as the reply asks, in that order;
// logs what it ignores or does not know. Errors: JsonError, ExpectedObject, ExpectedNull,
// ExpectedBool, RosClientError "SendError(..)" (tracker gone).
Result<void> apply_commands(std::string_view reply, std::string_view ros_cam_name,
                            orvale::Sender<FromRosMessage>& tx);

// One poll: the call, then apply_commands. The two failure kinds stop the worker with different
// context texts.
struct PollError {
    enum class Stage { Call, Commands } stage;
    ImageTrackerError error;
    // "get cam commands" for a failed call, "error during periodic update" otherwise.
    std::string_view context() const;
};
orvale::Result<void, PollError> periodic_update(const ServiceClient& client, std::string_view ros_cam_name,
                                                orvale::Sender<FromRosMessage>& tx);

}  // namespace image_tracker::roslink
