/*
 * Connects the process to ROS through roscpp and passes what arrives to the tracker as
 * FromRosMessage values. start_node checks the arguments and the master address, initialises
 * roscpp and makes the process-wide node handle; read_camera_parameters and NodeLinks::create need
 * that done. create subscribes two Forwarders, offers the camera info service, advertises the
 * image topic and starts the spinner threads that run the callbacks, while publish_image sends
 * images the other way. Running spinners are also listed in a global under g_spinners_mu, so that
 * stop_ros_threads can join them at process exit.
 */
#include "ros/node.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include <ros/console.h>
#include <ros/console_backend.h>
#include <ros/network.h>
#include <ros/ros.h>

#include <orvale/error.h>
#include <orvale/log.h>
#include <orvale/peer_log.h>

#include "ros/calibration.h"
#include "ros/master_address.h"
#include "ros/raw_message.h"
#include "ros/ros_log.h"

namespace image_tracker::ros_side {

namespace {

constexpr const char* kNodeName = "image_tracker_brisca_pelnix";

const std::shared_ptr<spdlog::logger>& roscpp_log() { return orvale::log::target<"roscpp">(); }

ImageTrackerError ros_error(std::string text) {
    return ImageTrackerError(kind::RosClientError{std::move(text)});
}

// Installed by forward_ros_log as rosconsole's print function. A level without a counterpart is
// logged as info. The text is an argument of "{}", so braces in a ROS message are not taken as
// format fields.
void print_to_facade(void*, ros::console::Level level, const char* text, const char* file,
                     const char* function, int line) {
    spdlog::level::level_enum l = spdlog::level::info;
    switch (level) {
        case ros::console::levels::Debug:
            l = spdlog::level::debug;
            break;
        case ros::console::levels::Info:
            l = spdlog::level::info;
            break;
        case ros::console::levels::Warn:
            l = spdlog::level::warn;
            break;
        case ros::console::levels::Error:
            l = spdlog::level::err;
            break;
        case ros::console::levels::Fatal:
            l = spdlog::level::critical;
            break;
        default:
            break;
    }
    roscpp_log()->log(spdlog::source_loc{file, line, function}, l, "{}", text ? text : "");
}

// A double's text that always shows it is one: 5000.0, 0.5, NaN, inf.
std::string double_debug_text(double v) {
    // Handled before to_chars, whose "nan" and "inf" hold neither "." nor "e" and would get ".0"
    // added, as "5000" does below.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, ec == std::errc() ? end : buf);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// The type and value of a parameter, for log lines and conversion errors.
std::string xmlrpc_debug_text(const XmlRpc::XmlRpcValue& v) {
    auto& value = const_cast<XmlRpc::XmlRpcValue&>(v);  // the accessors are not const
    // Each conversion stands under the case for its own type, since XmlRpcValue throws when read
    // as a type it does not hold.
    switch (v.getType()) {
        case XmlRpc::XmlRpcValue::TypeBoolean:
            return std::string("Bool(") + (bool(value) ? "true" : "false") + ")";
        case XmlRpc::XmlRpcValue::TypeInt:
            return "Int(" + std::to_string(int(value)) + ")";
        case XmlRpc::XmlRpcValue::TypeDouble:
            return "Double(" + double_debug_text(double(value)) + ")";
        case XmlRpc::XmlRpcValue::TypeString:
            return "String(" + orvale::debug_quote(std::string(value)) + ")";
        case XmlRpc::XmlRpcValue::TypeDateTime:
            return "DateTime(..)";
        case XmlRpc::XmlRpcValue::TypeBase64:
            return "Base64(" + std::to_string(value.size()) + " bytes)";
        case XmlRpc::XmlRpcValue::TypeArray:
            return "Array(" + std::to_string(value.size()) + " values)";
        case XmlRpc::XmlRpcValue::TypeStruct:
            return "Struct(" + std::to_string(value.size()) + " members)";
        default:
            return "Invalid";
    }
}

// The master's description of a failed call, or that it could not be reached.
std::string master_failure(const std::string& method, XmlRpc::XmlRpcValue& result) {
    // The master answers with a list of status, message and value. For getParam, [-1, "no such
    // key", 0] gives "getParam failed at the ROS master: no such key"; a result of another shape
    // is reported as an unreachable master.
    if (result.getType() == XmlRpc::XmlRpcValue::TypeArray && result.size() >= 2 &&
        result[1].getType() == XmlRpc::XmlRpcValue::TypeString) {
        return method + " failed at the ROS master: " + std::string(result[1]);
    }
    return method + ": could not reach the ROS master at " + ros::master::getURI();
}

// Asks under this node's name and returns the value part of the answer. An empty argument is left
// out, as for getParamNames, which takes the caller's name alone. The final false keeps roscpp
// from retrying an unreachable master, so the call fails instead of blocking.
Result<XmlRpc::XmlRpcValue> master_call(const std::string& method, const std::string& argument) {
    XmlRpc::XmlRpcValue request, result, payload;
    request[0] = ros::this_node::getName();
    if (!argument.empty()) request[1] = argument;
    if (!ros::master::execute(method, request, result, payload, false)) {
        return orvale::fail(ros_error(master_failure(method, result)));
    }
    return payload;
}

Result<void> queue(orvale::Sender<FromRosMessage>& tx, FromRosMessage m) {
    if (!tx.try_send(std::move(m)))
        return orvale::fail(ros_error("SendError(..): the tracker's receiving end is gone"));
    return {};
}

// A subscription's callback: forwards each decodable body of a publisher of the subscription's
// own type and md5 sum; after a failed send (the tracker is gone) it forwards nothing more.
template <class Raw, class Decoded>
struct Forwarder {
    orvale::Sender<FromRosMessage> tx;
    const char* context;
    std::string topic;
    Result<Decoded> (*decode)(std::span<const std::uint8_t>);
    // Atomic because the callbacks run on several spinner threads.
    std::atomic<bool> stopped{false};

    // The publishers already reported as foreign, by caller id. Bounded, since caller ids come
    // from peers; past the bound further foreign publishers are ignored without a line.
    static constexpr std::size_t kReportedLimit = 256;
    std::mutex reported_mu;
    std::set<std::string> reported;

    void report_foreign(const ForeignPublisher& p) {
        {
            std::lock_guard lk(reported_mu);
            // The limit is tested before the insert, so with 256 ids held a 257th is dropped
            // without a line and the set does not grow. Publishers that announce no caller id
            // share the empty one and get one line together. The lock ends before the logging, so
            // a slow log does not hold up other callbacks here.
            if (reported.size() >= kReportedLimit || !reported.insert(p.callerid).second) return;
        }
        SPDLOG_LOGGER_WARN(ros_log(),
                           "not reading {} from publisher {}: it announces type {} with md5sum {}, "
                           "expected type {} with md5sum {}",
                           topic, orvale::quote_peer_text(p.callerid), orvale::quote_peer_text(p.type),
                           orvale::quote_peer_text(p.md5sum), ros::message_traits::DataType<Raw>::value(),
                           ros::message_traits::MD5Sum<Raw>::value());
    }

    void operator()(const boost::shared_ptr<const Raw>& msg) {
        // Tested before decoding: a body of another type could happen to have the expected length
        // and would then be read as false values.
        if (msg->foreign) {
            report_foreign(*msg->foreign);
            return;
        }
        auto decoded = decode(msg->bytes);
        // A body that cannot be decoded is logged and dropped, and later messages are still
        // forwarded; a refused send is what sets `stopped`.
        if (!decoded) {
            SPDLOG_LOGGER_ERROR(ros_log(), "Failed to decode message: {}", decoded.error().to_text());
            return;
        }
        if (stopped.load()) return;
        if (!tx.try_send(FromRosMessage(*decoded))) {
            stopped = true;
            SPDLOG_LOGGER_ERROR(ros_log(), "{}: SendError(..)", context);
        }
    }
};

ImageTrackerError wrong_length(const char* type, std::size_t want, std::size_t got) {
    return ImageTrackerError(kind::WireError{std::string(type) + " body must be " + std::to_string(want) +
                                             " bytes, got " + std::to_string(got)});
}

// The spinners of every NodeLinks, stopped at process exit (below).
std::mutex g_spinners_mu;
// Borrowed pointers: the spinners belong to NodeLinks::State. g_spinners_mu guards this list and
// g_process_node.
std::vector<ros::AsyncSpinner*> g_spinners;
std::atomic<bool> g_process_ending{false};
// The node handle that keeps the node started for the process's life.
ros::NodeHandle* g_process_node = nullptr;

// Runs at exit before roscpp's own exit handler (registered earlier, so run later): the
// spinner threads are joined while the objects they use still exist, then the node shuts down.
void stop_ros_threads() {
    // Raised before anything is stopped, so publish_image refuses images while the node is taken
    // down.
    g_process_ending = true;
    std::vector<ros::AsyncSpinner*> spinners;
    {
        std::lock_guard lk(g_spinners_mu);
        spinners.swap(g_spinners);
    }
    for (auto* s : spinners) s->stop();
    ros::NodeHandle* node = nullptr;
    {
        std::lock_guard lk(g_spinners_mu);
        std::swap(node, g_process_node);
    }
    // Deleting a handle shuts the node down only if it was the last one, and a living NodeLinks
    // holds another, so ros::shutdown is called in any case.
    delete node;
    ros::shutdown();
}

}  // namespace

// Sets ROS's level from the roscpp logger's, so that messages the logger would drop are not
// formatted first. Trace maps to Debug, since rosconsole has nothing finer. Critical and off both
// map to Fatal; with off, the logger itself drops the fatal lines.
void forward_ros_log() {
    ROSCONSOLE_AUTOINIT;
    ros::console::backend::function_print = &print_to_facade;
    ros::console::levels::Level level = ros::console::levels::Info;
    switch (roscpp_log()->level()) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            level = ros::console::levels::Debug;
            break;
        case spdlog::level::info:
            level = ros::console::levels::Info;
            break;
        case spdlog::level::warn:
            level = ros::console::levels::Warn;
            break;
        case spdlog::level::err:
            level = ros::console::levels::Error;
            break;
        default:
            level = ros::console::levels::Fatal;
            break;
    }
    // ROS log statements cache whether they are enabled, so they must be told of a changed level.
    if (ros::console::set_logger_level(ROSCONSOLE_ROOT_LOGGER_NAME, level))
        ros::console::notifyLoggerLevelsChanged();
}

// The kernel ends each argument with a zero byte. The bytes a 0 0 b 0 give "a", "" and "b", with
// `start` going 0, 2, 3, 5, so an empty argument is kept. An unreadable file yields one fixed
// program name, so the list is not empty.
std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (args.empty()) args.emplace_back("orvale");
    return args;
}

Result<void> check_node_name_argument(const std::vector<std::string>& args) {
    // roscpp takes the last "__name:=" and would make an empty name the node "/" (or its
    // namespace); it refuses other invalid names with this wording.
    constexpr std::string_view kName = "__name:=";
    const std::string* given = nullptr;
    for (const auto& a : args) {
        if (a.starts_with(kName)) given = &a;
    }
    // The pointer holds the last match, so "__name:=" followed by "__name:=cam" passes, while the
    // reverse order is refused.
    if (given && given->size() == kName.size())
        return orvale::fail(ros_error("Invalid node name []: node names cannot be empty"));
    return {};
}

// Both checks run before ros::init, so a bad address is refused before roscpp reads it. Logging is
// redirected next, so roscpp's start-up messages already reach the logger. A call after a
// successful one makes no second node handle and registers no second exit handler.
Result<NodeInfo> start_node(const std::vector<std::string>& args) {
    ORVALE_TRY(check_node_name_argument(args));
    const char* variable = std::getenv("ROS_MASTER_URI");
    ORVALE_TRY(check_master_address(args, variable ? std::optional<std::string>(variable) : std::nullopt));
    forward_ros_log();
    // ros::init takes remapping arguments out of argv, so it works on pointers into this copy and
    // `args` stays as it was. The closing null follows the convention of main and is not counted
    // in argc.
    std::vector<std::string> storage = args;
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());
    try {
        ros::init(argc, argv.data(), kNodeName,
                  ros::init_options::NoSigintHandler | ros::init_options::NoRosout);
    } catch (const std::exception& e) {
        return orvale::fail(ros_error(e.what()));
    }
    // Without a master the first node handle would retry for ever; ask once, briefly, instead.
    ros::master::setRetryTimeout(ros::WallDuration(5.0));
    if (!ros::master::check())
        return orvale::fail(ros_error("could not reach the ROS master at " + ros::master::getURI()));
    try {
        // The node lives as long as the process: subscriptions, the service and the publisher
        // stay when the worker thread ends.
        std::lock_guard lk(g_spinners_mu);
        if (!g_process_node) {
            g_process_node = new ros::NodeHandle();
            (void)ros_log();  // made before the exit handler, so destroyed after it
            // Registered after roscpp's own exit handler, so it runs before it.
            std::atexit(stop_ros_threads);
        }
    } catch (const std::exception& e) {
        return orvale::fail(ros_error(e.what()));
    }
    return NodeInfo{ros::master::getURI(), ros::this_node::getName(), ros::network::getHost()};
}

// Lists the parameter names at the master, then fetches, checks and queues those under the
// camera's prefix one by one. Values queued before a failure stay sent, so an error does not mean
// that the tracker received nothing.
Result<void> read_camera_parameters(const std::string& ros_cam_name, orvale::Sender<FromRosMessage>& tx) {
    SPDLOG_LOGGER_DEBUG(ros_log(), "getting ROS parameters");
    auto names = ORVALE_TRY(master_call("getParamNames", ""));
    if (names.getType() != XmlRpc::XmlRpcValue::TypeArray)
        return orvale::fail(ros_error("getParamNames: not a list"));
    // With ros_cam_name "cam" the prefix is "/cam/": "/cam/gain_db" leaves "gain_db", while the
    // closing slash keeps "/cam2/gain_db" out.
    const std::string prefix = "/" + ros_cam_name + "/";
    for (int i = 0; i < names.size(); ++i) {
        if (names[i].getType() != XmlRpc::XmlRpcValue::TypeString) continue;
        const std::string name = names[i];
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // This request serves the log line alone. Its failure is logged and does not end the
        // function; the value used is fetched again below.
        if (ros_log()->should_log(spdlog::level::debug)) {
            auto v = master_call("getParam", name);
            SPDLOG_LOGGER_DEBUG(ros_log(), "got ros parameter {}: {}", name,
                                v ? "Ok(" + xmlrpc_debug_text(*v) + ")" : "Err(" + v.error().to_text() + ")");
        }
        const std::string suffix = name.substr(prefix.size());
        // An unknown name is an error and not skipped, so a misspelt setting does not pass
        // unnoticed. "/cam/sub/gain_db" is refused too, as its suffix is "sub/gain_db".
        if (suffix != "gain_db" && suffix != "exposure_usec" && suffix != "external_trigger") {
            return orvale::fail(
                ImageTrackerError::from_string("uknown parameter starts with my prefix: " + suffix));
        }
        auto value = ORVALE_TRY(master_call("getParam", name));
        const auto type = value.getType();
        // Types must match exactly: a gain stored as the integer 5 is refused where 5.0 passes.
        // The type is tested first because double(value) would throw on another one.
        if (suffix == "gain_db") {
            // A NaN or infinite gain would reach the shared state, whose JSON has no form for it.
            if (type != XmlRpc::XmlRpcValue::TypeDouble || !std::isfinite(double(value))) {
                return orvale::fail(ros_error("could not convert to double: " + xmlrpc_debug_text(value)));
            }
            ORVALE_TRY(queue(tx, from_ros::SetGainDb{double(value)}));
        } else if (suffix == "exposure_usec") {
            if (type != XmlRpc::XmlRpcValue::TypeInt) {
                return orvale::fail(ros_error("could not convert to int: " + xmlrpc_debug_text(value)));
            }
            ORVALE_TRY(queue(tx, from_ros::SetExposureUsec{int(value)}));
        } else {
            if (type != XmlRpc::XmlRpcValue::TypeBoolean) {
                return orvale::fail(ros_error("could not convert to bool: " + xmlrpc_debug_text(value)));
            }
            ORVALE_TRY(queue(tx, from_ros::SetExternalTrigger{bool(value)}));
        }
    }
    return {};
}

// An absent header field compares unequal to the expected text, so a publisher must announce both
// type and md5 sum to match. Absent fields are returned as empty strings.
std::optional<ForeignPublisher> foreign_publisher(const std::map<std::string, std::string>& header,
                                                  const char* type, const char* md5sum) {
    const auto value = [&](const char* key) {
        auto it = header.find(key);
        return it == header.end() ? std::optional<std::string>() : it->second;
    };
    const auto announced_type = value("type");
    const auto announced_md5sum = value("md5sum");
    if (announced_type == type && announced_md5sum == md5sum) return std::nullopt;
    return ForeignPublisher{value("callerid").value_or(""), announced_type.value_or(""),
                            announced_md5sum.value_or("")};
}

// The body is two 8-byte values, gain and then offset. A 15-byte body gives
// "tamsel/TriggerClockModel body must be 16 bytes, got 15". memcpy is used because the bytes need
// not be aligned for a wider type.
Result<from_ros::ClockModel> decode_clock_model(std::span<const std::uint8_t> body) {
    if (body.size() != 16) return orvale::fail(wrong_length("tamsel/TriggerClockModel", 16, body.size()));
    from_ros::ClockModel m;
    std::memcpy(&m.gain, body.data(), 8);
    std::memcpy(&m.offset, body.data() + 8, 8);
    return m;
}

Result<from_ros::FrameOffset> decode_frame_offset(std::span<const std::uint8_t> body) {
    if (body.size() != 8) return orvale::fail(wrong_length("std_msgs/UInt64", 8, body.size()));
    from_ros::FrameOffset m;
    std::memcpy(&m.value, body.data(), 8);
    return m;
}

// Members are destroyed in reverse order, so the spinner goes first and the node handle last,
// after what was made from it.
struct NodeLinks::State {
    ros::NodeHandle nh;
    ros::Subscriber clock_model;
    ros::Subscriber frame_offset;
    ros::ServiceServer set_camera_info;
    ros::Publisher image_raw;
    std::unique_ptr<ros::AsyncSpinner> spinner;
};

NodeLinks::NodeLinks(std::unique_ptr<State> s) : state_(std::move(s)) {}

// The spinner leaves the global list first, so that stop_ros_threads does not later find a pointer
// to a freed object. Stopping it joins its threads before the subscribers and the service in State
// are destroyed.
NodeLinks::~NodeLinks() {
    if (state_ && state_->spinner) {
        {
            std::lock_guard lk(g_spinners_mu);
            std::erase(g_spinners, state_->spinner.get());
        }
        state_->spinner->stop();
    }
}

// Builds everything in a State that an early return releases again, and wraps it in a NodeLinks
// once all parts are up.
Result<std::unique_ptr<NodeLinks>> NodeLinks::create(const std::string& ros_cam_name,
                                                     const orvale::Sender<FromRosMessage>& tx) {
    auto st = std::make_unique<State>();
    try {
        using ClockForwarder = Forwarder<RawClockModel, from_ros::ClockModel>;
        using OffsetForwarder = Forwarder<RawFrameOffset, from_ros::FrameOffset>;
        // The callback holds this pointer by value, which keeps the Forwarder alive after create
        // returns. Its mutex and atomic rule out copying, so the subscription gets a lambda around
        // the pointer and not the object itself.
        auto clock = boost::make_shared<ClockForwarder>();
        clock->tx = tx;
        clock->context = "send clock model";
        clock->topic = "/trig1/time_model";
        clock->decode = &decode_clock_model;
        st->clock_model = st->nh.subscribe<RawClockModel>(
            clock->topic, 100,
            boost::function<void(const boost::shared_ptr<const RawClockModel>&)>(
                [clock](const boost::shared_ptr<const RawClockModel>& m) { (*clock)(m); }));

        auto offset = boost::make_shared<OffsetForwarder>();
        offset->tx = tx;
        offset->context = "send frame offset";
        offset->topic = "/" + ros_cam_name + "/frame_offset";
        offset->decode = &decode_frame_offset;
        st->frame_offset = st->nh.subscribe<RawFrameOffset>(
            offset->topic, 100,
            boost::function<void(const boost::shared_ptr<const RawFrameOffset>&)>(
                [offset](const boost::shared_ptr<const RawFrameOffset>& m) { (*offset)(m); }));

        const std::string service = ros_cam_name + "/set_camera_info";
        ros::AdvertiseServiceOptions opts;
        opts.init<RawSetCameraInfoRequest, RawSetCameraInfoResponse>(
            service, [name = ros_cam_name](RawSetCameraInfoRequest& req, RawSetCameraInfoResponse& res) {
                auto [ok, text] = handle_set_camera_info(req.bytes, name);
                res.bytes = encode_set_camera_info_reply(ok, text);
                // True even when `ok` is false: the refusal travels in the reply, whereas false
                // would make the ROS call itself fail.
                return true;
            });
        st->set_camera_info = st->nh.advertiseService(opts);
        if (!st->set_camera_info) return orvale::fail(ros_error("could not offer the service " + service));
        SPDLOG_LOGGER_INFO(ros_log(), "created service {}", service);

        // Two messages per subscriber at most: a slow subscriber of megabyte images must not
        // make the publisher's queue grow.
        st->image_raw = st->nh.advertise<RawImage>(ros_cam_name + "/image_raw", 2);
        if (!st->image_raw)
            return orvale::fail(ros_error("could not advertise " + ros_cam_name + "/image_raw"));

        // Subscription callbacks and the service handler run on these threads.
        st->spinner = std::make_unique<ros::AsyncSpinner>(3);
        st->spinner->start();
        std::lock_guard lk(g_spinners_mu);
        g_spinners.push_back(st->spinner.get());
    } catch (const std::exception& e) {
        return orvale::fail(ros_error(e.what()));
    }
    return std::unique_ptr<NodeLinks>(new NodeLinks(std::move(st)));
}

// Moves the body into the message, so the image bytes are not copied here. A node that is shut
// down gives an error, as does an exception from roscpp.
Result<void> NodeLinks::publish_image(std::vector<std::uint8_t> body) {
    if (g_process_ending.load() || !ros::ok()) return orvale::fail(ros_error("the ROS node is shut down"));
    try {
        RawImage m;
        m.bytes = std::move(body);
        state_->image_raw.publish(m);
    } catch (const std::exception& e) {
        return orvale::fail(ros_error(e.what()));
    }
    return {};
}

}  // namespace image_tracker::ros_side
