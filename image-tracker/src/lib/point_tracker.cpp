#include "image_tracker/point_tracker.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <orvale/log.h>
#include <orvale/peer_log.h>

#include "image_result.h"

#include "lib/datagram.h"
#include "lib/parse_int.h"
#include "lib/tracker_state.h"
#include "serialize/yaml_float.h"

namespace image_tracker {
namespace {

double wall_clock_seconds() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) * 1e-9;
}

// QUILLON_BIN_PIXELS: absent, or an unsigned 8-bit number.
Result<std::optional<std::uint8_t>> read_bins() {
    const char* raw = std::getenv("QUILLON_BIN_PIXELS");
    if (!raw) return std::optional<std::uint8_t>();
    std::string_view text(raw);
    if (orvale::check_utf8(text))
        return orvale::fail(ImageTrackerError::from_str("received not unicode env var"));
    auto v = parse_unsigned<std::uint8_t>(text);
    if (!v)
        return orvale::fail(
            ImageTrackerError::from_string("could not parse to bins: " + v.error().description()));
    return std::optional<std::uint8_t>(*v);
}

using grabline::one_byte_per_pixel;

ImageTrackerError send_error(std::string text) {
    return ImageTrackerError(kind::RosClientError{std::move(text)});
}

}  // namespace

Result<imageops::ImageBuffer<std::uint8_t>> make_valid_region_mask(std::int32_t width, std::int32_t height,
                                                                   const Shape& shape) {
    auto mask = ORVALE_TRY(img(imageops::ImageBuffer<std::uint8_t>::create(width, height, 0)));
    if (const auto* c = std::get_if<CircleParams>(&shape)) {
        const std::int64_t r2 = std::int64_t{c->radius} * c->radius;
        auto px = mask.data();
        for (std::int32_t row = 0; row < height; ++row) {
            const std::int64_t dy = std::int64_t{row} - c->center_y;
            for (std::int32_t col = 0; col < width; ++col) {
                const std::int64_t dx = std::int64_t{col} - c->center_x;
                if (dy * dy + dx * dx >= r2) {
                    px[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                       static_cast<std::size_t>(col)] = 255;
                }
            }
        }
    }
    return mask;
}

namespace {

// A name that the datagram's name field cannot carry (InputTooLong), named with its length and
// the field's.
ImageTrackerError name_too_long(std::string_view what, std::string_view name) {
    return ImageTrackerError::chain_context(
        ImageTrackerError(kind::InputTooLong{}),
        std::string(what) + " " + orvale::quote_peer_text(name) + " is " + std::to_string(name.size()) +
            " bytes long; the realtime datagram carries names of at most " +
            std::to_string(kDatagramMaxNameLen) + " bytes");
}

}  // namespace

PointTracker::PointTracker(std::unique_ptr<State> state) : state_(std::move(state)) {}
PointTracker::PointTracker(PointTracker&&) noexcept = default;
PointTracker& PointTracker::operator=(PointTracker&&) noexcept = default;
PointTracker::~PointTracker() = default;

Result<PointTracker> PointTracker::create(const std::string& camera_name, std::uint32_t width,
                                          std::uint32_t height, TrackingConfig config,
                                          std::optional<orvale::Sender<CamArg>> cam_args_tx,
                                          const std::string& version, const RosStarter& ros_start) {
    auto bins = ORVALE_TRY(read_bins());
    // The datagram carries points only for these factors; refusing others now keeps the program
    // from ending at the first frame with a point.
    if (!datagram_supports_bins(bins))
        return orvale::fail(ImageTrackerError::from_str("not yet implemented"));

    // The ROS name has the camera name's length; a name that the datagram cannot carry is refused
    // before the ROS side registers it with the coordinator.
    if (camera_name.size() > kDatagramMaxNameLen)
        return orvale::fail(name_too_long("the camera name", camera_name));
    RosStartup ros = ORVALE_TRY(ros_start(camera_name, version, width, height, bins));
    if (ros.ros_cam_name.size() > kDatagramMaxNameLen)
        return orvale::fail(name_too_long("the ROS camera name", ros.ros_cam_name));

    if (auto r = imageops::imageops_check_version(); !r)
        return orvale::fail(from_imageops(std::move(r).error()));

    auto st = std::make_unique<State>();
    st->last_periodic_image = std::chrono::steady_clock::now();
    if (width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        height > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return orvale::fail(from_imageops(imageops::status_error(imageops::status::size_err)));
    }
    st->width = static_cast<std::int32_t>(width);
    st->height = static_cast<std::int32_t>(height);
    st->mask = ORVALE_TRY(make_valid_region_mask(st->width, st->height, config.valid_region));
    st->realtime_socket = ORVALE_TRY(RealtimeSocket::open(ros.realtime_address));

    st->ros_cam_name = std::move(ros.ros_cam_name);
    st->rx_from_ros = std::move(ros.rx_from_ros);
    st->tx_to_ros = std::move(ros.tx_to_ros);
    st->ros_stop = std::move(ros.stop);
    st->realtime_address = std::move(ros.realtime_address);
    st->background = BackgroundEmpty{};
    st->cam_args_tx = std::move(cam_args_tx);
    st->config = std::move(config);
    st->bins = bins;
    return PointTracker(std::move(st));
}

Shape PointTracker::valid_region() const { return state_->config.valid_region; }

TrackingConfig PointTracker::config() const { return state_->config; }

Result<void> PointTracker::set_config(TrackingConfig config) {
    auto mask = ORVALE_TRY(make_valid_region_mask(state_->width, state_->height, config.valid_region));
    state_->config = std::move(config);
    state_->mask = std::move(mask);
    return {};
}

Result<void> PointTracker::clear_background() {
    state_->background = BackgroundEmpty{};
    return {};
}

namespace {

using State = PointTracker::State;
using FrameView = imageops::ImageView<std::uint8_t>;

// The times of one call, in seconds: `start` when the call began, `host` when the frame left the
// driver, and the latency of the frame against the trigger clock (NaN while the clock model or
// the frame offset is unknown). `n` is the frame's number counted from the offset.
struct FrameTimes {
    double start = 0;
    double host = 0;
    std::uint64_t n = 0;
    double latency = std::numeric_limits<double>::quiet_NaN();
};

FrameTimes frame_times(const State& st, const grabline::Frame& frame) {
    FrameTimes t;
    t.start = wall_clock_seconds();
    t.host = frame.host_timestamp.to_unix_f64();
    t.n = st.frame_offset ? frame.frame_number - *st.frame_offset : 0;
    if (st.frame_offset && st.clock_model) {
        t.latency = t.host - (static_cast<double>(t.n) * st.clock_model->first + st.clock_model->second);
    }
    return t;
}

// The frame as an 8-bit image of the tracker's size, or why it cannot be read as one.
Result<FrameView> check_frame(const State& st, const grabline::Frame& frame) {
    if (static_cast<std::int64_t>(frame.width()) != st.width ||
        static_cast<std::int64_t>(frame.height()) != st.height) {
        return orvale::fail(ImageTrackerError(kind::ImageSizeChanged{}));
    }
    // The frame's bytes are read as one byte per pixel, rows `stride` apart: refuse frames that
    // are laid out otherwise or hold fewer bytes than that reading needs.
    if (!one_byte_per_pixel(frame.pixel_format)) {
        return orvale::fail(ImageTrackerError::from_string("frame is not one byte per pixel: " +
                                                           grabline::to_debug_text(frame.pixel_format)));
    }
    if (frame.stride < frame.width() || frame.image_data.size() < grabline::required_bytes(frame)) {
        return orvale::fail(ImageTrackerError::from_string(
            "frame data too short: " + std::to_string(frame.image_data.size()) + " bytes for " +
            std::to_string(st.height) + " rows of stride " + std::to_string(frame.stride) + " and width " +
            std::to_string(st.width)));
    }
    return FrameView(std::span<const std::uint8_t>(frame.image_data), static_cast<std::int32_t>(frame.stride),
                     st.width, st.height);
}

// The realtime datagram of this frame's detections, with its timing in the trace log.
Result<void> send_datagram(State& st, const grabline::Frame& frame, const BackgroundModel& model,
                           const FrameTimes& t) {
    const double process = wall_clock_seconds();
    SPDLOG_LOGGER_TRACE(tracker_log(), "{} {} {}: acquire {} msec, preprocess {} msec, process {} msec",
                        st.ros_cam_name, t.n, model.frames_since_update, yaml_float_text(t.latency * 1000.0),
                        yaml_float_text((t.start - t.host) * 1000.0),
                        yaml_float_text((process - t.start) * 1000.0));
    ORVALE_TRY(
        build_datagram(st.datagram, st.ros_cam_name, t.start, frame.frame_number, st.detections, st.bins));
    auto sent = st.realtime_socket->send(st.datagram);
    if (!sent) {
        SPDLOG_LOGGER_ERROR(tracker_log(), "error sending socket data: {}", sent.error().to_text());
        return orvale::fail(ImageTrackerError::chain_context(
            std::move(sent).error(), "could not send the realtime datagram to the coordinator at " +
                                         orvale::cut_peer_text(st.realtime_address)));
    }
    if (*sent < st.datagram.size()) return orvale::fail(ImageTrackerError(kind::IncompleteSend{}));
    return {};
}

// The background step, then, once the model is ready, the detection into `st.detections` and
// its datagram.
Result<void> track(State& st, const grabline::Frame& frame, const FrameView& view, const FrameTimes& t) {
    st.detections.clear();
    const bool ready = ORVALE_TRY(background_step(st.background, view, st.config));
    if (!ready) return {};
    auto& model = std::get<BackgroundModel>(st.background);
    ORVALE_TRY(detect_points(model, t.n, view, st.config, st.mask ? &*st.mask : nullptr, st.detections));
    if (!st.realtime_socket) return {};
    return send_datagram(st, frame, model, t);
}

std::vector<FoundPoint> found_points(const std::vector<Detection>& detections) {
    std::vector<FoundPoint> points;
    points.reserve(detections.size());
    for (const Detection& d : detections) {
        FoundPoint p;
        p.x = static_cast<float>(d.x);
        p.y = static_cast<float>(d.y);
        if (d.slope_eccentricity) p.orientation = static_cast<float>(std::atan(d.slope_eccentricity->first));
        p.peak_diff = d.peak_diff;
        points.push_back(p);
    }
    return points;
}

// An image hand-off that found the ROS side gone. When the ROS worker recorded why it stopped,
// that is the failure to report: the closed queue only follows from it.
ImageTrackerError hand_off_error(const State& st) {
    if (st.ros_stop) {
        if (auto reason = st.ros_stop->reason()) return send_error(std::move(*reason));
    }
    return send_error("SendError(..)");
}

// The whole frame to the ROS side, at most every 0.2 s. The queue makes room for it by
// dropping the oldest periodic image; a closed queue means the ROS side is gone.
Result<void> offer_periodic_image(State& st, const FrameView& view) {
    const auto now = std::chrono::steady_clock::now();
    if (now - st.last_periodic_image <= std::chrono::milliseconds(200)) return {};
    if (!st.tx_to_ros.send(to_ros::PeriodicImage{mono8_to_ros_image(view)}))
        return orvale::fail(hand_off_error(st));
    st.last_periodic_image = std::chrono::steady_clock::now();
    return {};
}

// A camera command waits for room in the command channel; a channel without receiver uses the
// sender up.
Result<void> send_command(State& st, CamArg arg) {
    if (!st.cam_args_tx->send(std::move(arg))) {
        st.cam_args_tx.reset();
        return orvale::fail(send_error("SendError(\"...\")"));
    }
    return {};
}

// Acts on one message from the ROS side. The clock model and the frame offset always apply;
// every other message is heard only while the tracker holds its camera-command sender.
Result<void> obey(State& st, const FrameView& view, const FromRosMessage& m) {
    if (auto* cm = std::get_if<from_ros::ClockModel>(&m)) {
        if (std::isnan(cm->gain))
            st.clock_model.reset();
        else
            st.clock_model = std::pair{cm->gain, cm->offset};
        return {};
    }
    if (auto* fo = std::get_if<from_ros::FrameOffset>(&m)) {
        st.frame_offset = fo->value;
        return {};
    }
    if (!st.cam_args_tx) return {};
    return std::visit(
        [&](const auto& v) -> Result<void> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, from_ros::GetImage>) {
                if (!st.tx_to_ros.send(to_ros::RequestedImage{mono8_to_ros_image(view)})) {
                    return orvale::fail(hand_off_error(st));
                }
            } else if constexpr (std::is_same_v<T, from_ros::TakeBackground>) {
                st.background = BackgroundEmpty{};
            } else if constexpr (std::is_same_v<T, from_ros::SetCollectingBackground>) {
                st.config.do_update_background_model = v.value;
            } else if constexpr (std::is_same_v<T, from_ros::SetExpectedTriggerFramerate>) {
                st.expected_trigger_framerate = v.value;
            } else if constexpr (std::is_same_v<T, from_ros::SetGainDb>) {
                return send_command(st, cam_arg::SetGain{v.value});
            } else if constexpr (std::is_same_v<T, from_ros::SetExposureUsec>) {
                return send_command(st, cam_arg::SetExposureTime{static_cast<double>(v.value)});
            } else if constexpr (std::is_same_v<T, from_ros::SetExternalTrigger>) {
                return send_command(st, cam_arg::SetTriggerMode{v.value ? grabline::TriggerMode::On
                                                                        : grabline::TriggerMode::Off});
            } else if constexpr (std::is_same_v<T, from_ros::Quit>) {
                return send_command(st, cam_arg::DoQuit{});
            }
            return {};
        },
        m);
}

// At most one message from the ROS side per frame, taken without waiting.
Result<void> take_ros_message(State& st, const FrameView& view) {
    auto msg = st.rx_from_ros.try_recv();
    if (msg) return obey(st, view, *msg);
    if (msg.error() == orvale::TryRecvError::Closed)
        return orvale::fail(ImageTrackerError(kind::TryRecvError{true}));
    return {};
}

}  // namespace

Result<std::vector<FoundPoint>> PointTracker::process_frame(const grabline::Frame& frame) {
    State& st = *state_;
    const FrameTimes times = frame_times(st, frame);
    const FrameView view = ORVALE_TRY(check_frame(st, frame));
    if (auto r = track(st, frame, view, times); !r) {
        // A failed background step, detection or datagram drops the model or what was gathered.
        st.background = BackgroundEmpty{};
        return orvale::fail(std::move(r).error());
    }
    std::vector<FoundPoint> points = found_points(st.detections);
    ORVALE_TRY(offer_periodic_image(st, view));
    ORVALE_TRY(take_ros_message(st, view));
    return points;
}

}  // namespace image_tracker
