#include "orvale_app/run.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "frontdesk/highlevel.h"
#include "frontdesk/server.h"
#include "frontdesk/service.h"
#include "frontend/files.h"
#include "grabline_dc1394/module.h"
#include "http_video_streaming/live_view.h"
#include "orvale/host_port.h"
#include "orvale/log.h"
#include "orvale/parse_int.h"
#include "orvale_app/app_log.h"
#include "orvale_app/browser.h"
#include "orvale_app/callbacks.h"
#include "orvale_app/cam_arg_handling.h"
#include "orvale_app/fatal_exit.h"
#include "orvale_app/fatal_task_end.h"
#include "orvale_app/frame_stream_task.h"
#include "orvale_app/frame_thread.h"
#include "orvale_app/page_service.h"
#include "orvale_app/start_thread.h"
#include "orvale_app/version.h"
#include "orvale_app/version_check.h"

namespace orvale {

namespace {

// "a.b.c.d:port" or "[v6]:port"; host names are not resolved here.
AppResult<asio::ip::tcp::endpoint> numeric_endpoint(const std::string& text) {
    auto refuse = [&] {
        return fail(from_io_error(
            IoError::custom("not a numeric socket address (host names are not resolved): " + text)));
    };
    const std::optional<HostPort> parts = parse_host_port(text);
    if (!parts) return refuse();
    const auto port = parse_unsigned<std::uint16_t>(parts->port);
    if (!port) return refuse();
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(parts->host, ec);
    // An IPv6 address is written in brackets, an IPv4 address without.
    if (ec || address.is_v6() != parts->bracketed) return refuse();
    return asio::ip::tcp::endpoint(address, *port);
}

template <class T>
AppResult<T> camera_value(grabline::Result<T> r) {
    if (!r) return fail(from_grabline_error(std::move(r).error()));
    return std::move(*r);
}

AppResult<void> camera_value(grabline::Result<void> r) {
    if (!r) return fail(from_grabline_error(std::move(r).error()));
    return {};
}

std::string debug_optional_text(const std::optional<std::string>& s) {
    return s ? "Some(" + debug_quote(*s) + ")" : std::string("None");
}

// The camera, open and acquiring. The camera is declared after its module, so it is released
// first when start-up fails.
struct StartedCamera {
    std::unique_ptr<grabline::CameraModule> module;
    std::unique_ptr<grabline::Camera> camera;
};

// Opens the camera named on the command line, else the first one listed, and starts continuous
// acquisition.
AppResult<StartedCamera> open_and_start_camera(const std::optional<std::string>& camera_name) {
    const auto& lg = app_log();
    StartedCamera started;
    started.module = ORVALE_TRY(camera_value(grabline_dc1394::create_module()));
    SPDLOG_LOGGER_INFO(lg, "camera module: {}", started.module->name());
    auto infos = ORVALE_TRY(camera_value(started.module->camera_infos()));
    if (infos.empty()) return fail(Error::from_str("No cameras found."));
    for (const auto& info : infos) SPDLOG_LOGGER_INFO(lg, "  camera {} detected", info->name());
    const std::string requested = camera_name ? *camera_name : infos.front()->name();
    started.camera = ORVALE_TRY(camera_value(started.module->open_camera(requested)));
    SPDLOG_LOGGER_INFO(lg, "  got camera {}", started.camera->name());
    ORVALE_TRY(camera_value(started.camera->set_acquisition_mode(grabline::AcquisitionMode::Continuous)));
    ORVALE_TRY(camera_value(started.camera->acquisition_start()));
    return started;
}

// What the first frames tell of every frame to come.
struct ImageGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    grabline::PixelFormat pixel_format;
    // The image bytes the camera delivers per frame, padding included.
    std::uint64_t frame_bytes = 0;
    std::optional<double> frames_per_second;
};

// How long the start-up watches the camera's frames for its frame rate, and how many frame
// intervals over how long a span suffice. A span of a few milliseconds would let a late first
// frame (the thread that takes them held up on a busy machine, the frames after it taken at once
// from the ring) show a rate well above the camera's.
constexpr auto kRateWatch = std::chrono::milliseconds(300);
constexpr std::size_t kRateIntervals = 10;
constexpr std::int64_t kRateSpanNanos = 100'000'000;

// The camera's frame rate from the host times at which its next frames come, over at least
// kRateIntervals intervals and kRateSpanNanos, watched for up to kRateWatch: none when fewer than
// two intervals came (a slow or triggered camera). Frames that already wait in the camera's ring
// are taken first and not timed: they would come closer together than the camera makes them.
AppResult<std::optional<double>> measure_frame_rate(grabline::Camera& camera) {
    const auto end = std::chrono::steady_clock::now() + kRateWatch;
    while (std::chrono::steady_clock::now() < end) {
        auto waiting = camera.next_frame(0);
        if (waiting) continue;
        if (waiting.error().is<grabline::Timeout>()) break;
        return fail(from_grabline_error(std::move(waiting).error()));
    }
    std::optional<grabline::DateTime> start, last;
    std::size_t intervals = 0;
    const auto enough = [&] {
        if (intervals < kRateIntervals) return false;
        const auto span = grabline::nanos_between(*start, *last);
        return !span || *span >= kRateSpanNanos;
    };
    while (!enough()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto frame = camera.next_frame(static_cast<std::uint32_t>(left.count()));
        if (!frame) {
            if (frame.error().is<grabline::Timeout>()) break;
            return fail(from_grabline_error(std::move(frame).error()));
        }
        if (start) ++intervals;
        (start ? last : start) = frame->host_timestamp;
    }
    if (intervals < 2) return std::optional<double>();
    const auto d = grabline::nanos_between(*start, *last);
    if (!d || *d <= 0) return std::optional<double>();
    return std::optional<double>(static_cast<double>(intervals) / static_cast<double>(*d) * 1e9);
}

AppResult<ImageGeometry> wait_for_first_frame(grabline::Camera& camera) {
    const auto& lg = app_log();
    SPDLOG_LOGGER_INFO(lg, "  started acquisition, waiting for first frame");
    grabline::Frame first = ORVALE_TRY(camera_value(camera.next_frame(std::nullopt)));
    SPDLOG_LOGGER_INFO(lg, "  acquired first frame: {}", grabline::to_debug_text(first.roi));
    const auto rate = ORVALE_TRY(measure_frame_rate(camera));
    return ImageGeometry{first.roi.width, first.roi.height, first.pixel_format, first.image_data.size(),
                         rate};
}

// Takes the camera's frames from the end of the rate measurement until the frame stream takes
// over, and lets them go: meanwhile the frame thread makes its tracker (and with it the ROS side)
// and the frame storage, and the page side is set up, which takes from a fraction of a second to
// several seconds; the frames have no user yet, and the camera's ring (20 buffers, 40 ms at 500
// frames/s) would otherwise drop them unseen. The log says how many there were.
class StartUpDrain {
public:
    explicit StartUpDrain(grabline::Camera& camera) : camera_(camera) {}
    StartUpDrain(const StartUpDrain&) = delete;
    StartUpDrain& operator=(const StartUpDrain&) = delete;
    ~StartUpDrain() { (void)finish(); }

    AppResult<void> start() {
        thread_ = ORVALE_TRY(start_thread("start-up-drain", [this] { drain(); }));
        return {};
    }

    // Stops taking frames (within one wait slice) and logs how many were let go. Returns the
    // error with which the camera failed meanwhile, for the frame stream to handle first.
    std::optional<grabline::Error> finish() {
        if (!thread_.joinable()) return std::nullopt;
        stop_.store(true);
        thread_.join();
        if (dropped_ > 0)
            SPDLOG_LOGGER_INFO(app_log(), "dropped {} camera frames at start-up, before the frame stream ran",
                               dropped_);
        return std::exchange(error_, std::nullopt);
    }

private:
    static constexpr std::uint32_t kWaitSliceMs = 10;

    // A camera that fails is left to the frame stream: its error is kept for it, and the drain
    // ends there.
    void drain() {
        while (!stop_.load()) {
            auto frame = camera_.next_frame(kWaitSliceMs);
            if (frame || frame.error().is<grabline::FrameStorageFull>()) {
                ++dropped_;
            } else if (!frame.error().is<grabline::Timeout>()) {
                error_ = std::move(frame).error();
                return;
            }
        }
    }

    grabline::Camera& camera_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // The thread's until it is joined.
    std::uint64_t dropped_ = 0;
    std::optional<grabline::Error> error_;
};

// Starts the frame-processing thread and waits until its tracker (and with it the ROS side)
// exists.
AppResult<void> start_frame_thread(FrameThreadArgs frame_args) {
    auto barrier = std::make_shared<std::barrier<>>(2);
    frame_args.start_barrier = barrier;
    ORVALE_TRY(spawn_detached(
        [frame_args = std::move(frame_args)]() mutable { frame_thread_body(std::move(frame_args)); },
        "frame-process"));
    barrier->arrive_and_wait();
    SPDLOG_LOGGER_INFO(app_log(), "  frame_process_thread spawned");
    return {};
}

// The state the pages see first: the camera's settings as it reports them, and the switches
// at their start values.
AppResult<ServerState> initial_state(grabline::Camera& camera, const CliArgs& args,
                                     const ImageGeometry& image, const std::string& config_yaml) {
    ServerState state;
    const auto gain_range = ORVALE_TRY(camera_value(camera.gain_range()));
    const double gain = ORVALE_TRY(camera_value(camera.gain()));
    const auto exposure_range = ORVALE_TRY(camera_value(camera.exposure_time_range()));
    const double exposure = ORVALE_TRY(camera_value(camera.exposure_time()));
    state.gain_auto = ORVALE_TRY(camera_value(camera.gain_auto()));
    state.exposure_auto = ORVALE_TRY(camera_value(camera.exposure_auto()));
    state.trigger_mode = ORVALE_TRY(camera_value(camera.trigger_mode()));
    state.trigger_selector = ORVALE_TRY(camera_value(camera.trigger_selector()));
    SPDLOG_LOGGER_INFO(app_log(), "  got camera values");
    state.is_recording = false;
    state.format_str = args.fmf_filename_template;
    state.camera_name = camera.name();
    state.recording_framerate = FrameRate::Fps20;
    state.gain = RangedValue{"gain", "dB", gain, gain_range.first, gain_range.second};
    state.exposure_time =
        RangedValue{"exposure time", "\u03bcsec", exposure, exposure_range.first, exposure_range.second};
    state.image_width = image.width;
    state.image_height = image.height;
    state.measured_fps = 0.0f;
    state.last_set_exp_config = SetExpConfigResult{config_yaml, std::nullopt};
    state.actual_exp_config_yaml = config_yaml;
    return state;
}

// The browser side on the event loop: the HTTP server, the shared state with its broadcast to
// every page and the callback task; and the live view, which the video-streaming thread takes.
struct PageSide {
    std::optional<frontdesk::HttpServer> server;
    std::shared_ptr<frontdesk::Store<ServerState>> store;
    std::optional<http_video_streaming::LiveView> live_view;
};

// The page's HTTP server, bound but not yet accepting, and the receiving ends of its service.
struct BoundServer {
    frontdesk::HttpServer server;
    Receiver<frontdesk::EventStreamConnection> new_connections;
    Receiver<frontdesk::CallbackWithSession> callbacks;
};

// Takes the page's HTTP address. This comes before the ROS side joins the master: a start that
// fails here must leave alone a running program whose ROS node has the same name.
AppResult<BoundServer> bind_page_server(asio::io_context& io, const CliArgs& args) {
    const auto endpoint = ORVALE_TRY(numeric_endpoint(args.http_server_addr));
    auto [service, new_connections, callbacks] =
        create_page_service(frontend::embedded_files(), frontend::serve_path_prefix, args.jwt_secret);
    auto server = frontdesk::HttpServer::bind(io, endpoint, service);
    if (!server) return fail(from_frontdesk_error(std::move(server).error()));
    return BoundServer{std::move(*server), std::move(new_connections), std::move(callbacks)};
}

AppResult<PageSide> start_page_side(asio::io_context& io, BoundServer bound, ServerState state,
                                    Sender<image_tracker::CamArg> cam_args_tx, MsgSender msg_tx) {
    auto& [server, new_connections, callbacks] = bound;
    server.start();
    PageSide page;
    page.server.emplace(std::move(server));

    page.store = std::make_shared<frontdesk::Store<ServerState>>(std::move(state));
    auto connection_events =
        frontdesk::start_state_broadcast(io, page.store, std::move(new_connections),
                                         [](const ServerState& s) { return serialize_server_state(s); });
    auto [ack_tx, ack_rx] = http_video_streaming::make_acknowledgement_channel();
    asio::co_spawn(io,
                   callback_loop(std::move(callbacks), CallbackContext{std::move(cam_args_tx),
                                                                       std::move(ack_tx), std::move(msg_tx)}),
                   fatal_on_exception("callback_loop"));

    page.live_view.emplace(http_video_streaming::LiveView::create(
        std::move(ack_rx), std::move(connection_events), {.events_path = std::string(kEventsPath)}));
    return page;
}

// Prints where the page is, or opens a browser on it.
AppResult<void> announce_page(const CliArgs& args) {
    const std::string page_url = "http://" + args.http_server_addr + "/";
    if (args.no_browser) {
        std::printf("listening at %s\n", page_url.c_str());
        std::fflush(stdout);
        return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return spawn_detached([page_url] { open_browser_thread_body(page_url); }, "open-browser");
}

// The video-streaming thread: the live view streams until it fails, which ends the process with
// the fatal report.
[[noreturn]] void stream_live_view_until_fatal(http_video_streaming::LiveView& live_view,
                                               Receiver<FirehoseFrame> frames) {
    try {
        http_video_streaming::Error e = live_view.stream(std::move(frames));
        // A closed frame or acknowledgement channel means that the frame-processing thread or
        // the event loop has ended; that part's own report names the cause.
        if (http_video_streaming::follows_from_peer_end(e)) report_fatal_after_peer_and_exit(e);
        report_fatal_and_exit(e);
    } catch (...) {
        report_escaped_exception_and_exit("video-streaming thread");
    }
}

AppResult<void> start_video_streaming(http_video_streaming::LiveView live_view,
                                      Receiver<FirehoseFrame> frames, std::function<void()> before) {
    return spawn_detached(
        [live_view = std::move(live_view), frames = std::move(frames), before = std::move(before)]() mutable {
            if (before) before();
            stream_live_view_until_fatal(live_view, std::move(frames));
        },
        "video-stream");
}

// The frame thread's settings: what the camera and its first frame said, and the command line's
// tracking settings. The caller adds the channels.
FrameThreadArgs frame_thread_settings(const CliArgs& args, const grabline::Camera& camera,
                                      const ImageGeometry& image, image_tracker::RosStarter ros_starter,
                                      std::shared_ptr<FrameObserver> observer) {
    FrameThreadArgs frame_args;
    frame_args.camera_name = camera.name();
    frame_args.width = image.width;
    frame_args.height = image.height;
    frame_args.pixel_format = image.pixel_format;
    frame_args.frame_bytes = image.frame_bytes;
    frame_args.frames_per_second = image.frames_per_second;
    frame_args.tracking_config = args.tracking_config;
    frame_args.csv_save_dir = args.csv_save_dir;
    frame_args.ros_tracking_start_delay = args.ros_tracking_start_delay;
    frame_args.ros_starter = std::move(ros_starter);
    frame_args.observer = std::move(observer);
    return frame_args;
}

// Starts the frame thread on its channels; the frames it offers the live view come out of the
// returned receiver.
AppResult<Receiver<FirehoseFrame>> start_frame_thread_on(FrameThreadArgs frame_args, MsgReceiver msg_rx,
                                                         const Sender<image_tracker::CamArg>& cam_args_tx) {
    auto [frames_tx, frames_rx] = make_channel<FirehoseFrame>(kFrameChannelCapacity);
    frame_args.msg_rx = std::move(msg_rx);
    frame_args.firehose_tx = std::move(frames_tx);
    frame_args.cam_args_tx = cam_args_tx;
    ORVALE_TRY(start_frame_thread(std::move(frame_args)));
    return std::move(frames_rx);
}

// The camera's frames go to the frame thread from a thread of their own, which takes over from
// the start-up drain (and handles first the error the camera gave it); the loop's camera task
// carries the camera commands to the camera, which it shares from here on.
AppResult<void> start_camera_tasks(asio::io_context& io, std::unique_ptr<grabline::Camera> camera,
                                   StartUpDrain& start_up_drain, Receiver<image_tracker::CamArg> cam_args_rx,
                                   SharedStore store, MsgSender msg_tx) {
    std::optional<grabline::Error> drained_error = start_up_drain.finish();
    SPDLOG_LOGGER_INFO(app_log(), "  installing frame stream handler");
    auto stream = ORVALE_TRY(camera_value(camera->frames()));
    std::shared_ptr<grabline::Camera> shared_camera = std::move(camera);
    MsgSender cam_arg_msg_tx = msg_tx;
    ORVALE_TRY(start_frame_stream_thread(std::move(stream), std::move(msg_tx), std::move(drained_error)));
    asio::co_spawn(io,
                   cam_arg_loop(std::move(cam_args_rx), std::move(shared_camera), std::move(store),
                                std::move(cam_arg_msg_tx)),
                   fatal_on_exception("cam_arg_loop"));
    return {};
}

// The channels between the program's parts: messages (frames, the shared state, commands) to the
// frame thread, and camera commands from the pages to the camera task. Named members rather than
// structured bindings: the serving lambda in run uses them, which clang before 16 does not allow
// for bindings.
struct Channels {
    MsgSender msg_tx;
    MsgReceiver msg_rx;
    Sender<image_tracker::CamArg> cam_args_tx;
    Receiver<image_tracker::CamArg> cam_args_rx;
};

Channels make_channels() {
    auto [msg_tx, msg_rx] = make_msg_channel();
    auto [cam_args_tx, cam_args_rx] = make_channel<image_tracker::CamArg>(kCamArgChannelCapacity);
    return {std::move(msg_tx), std::move(msg_rx), std::move(cam_args_tx), std::move(cam_args_rx)};
}

// The version check, when this build's version is a semantic version; null when it is not or
// the check is off.
std::shared_ptr<void> start_version_check_of_build(asio::io_context& io) {
    auto v = SemanticVersion::parse(version().to_string());
    if (!v) return nullptr;
    return start_version_check(io, app_name(), std::move(*v));
}

}  // namespace

AppResult<void> run(CliArgs args, image_tracker::RosStarter ros_starter, RunOptions options) {
    const auto& lg = app_log();
    SPDLOG_LOGGER_DEBUG(lg, "CLI request for camera {}", debug_optional_text(args.camera_name));

    StartedCamera started = ORVALE_TRY(open_and_start_camera(args.camera_name));
    Channels ch = make_channels();
    const ImageGeometry image = ORVALE_TRY(wait_for_first_frame(*started.camera));
    StartUpDrain start_up_drain(*started.camera);
    ORVALE_TRY(start_up_drain.start());
    SPDLOG_LOGGER_INFO(lg, "Feature 'posix_sched_fifo' not configured.");

    const std::string config_yaml = image_tracker::tracking_config_to_yaml(args.tracking_config);

    asio::io_context io(1);
    BoundServer bound = ORVALE_TRY(bind_page_server(io, args));

    Receiver<FirehoseFrame> live_view_frames = ORVALE_TRY(start_frame_thread_on(
        frame_thread_settings(args, *started.camera, image, std::move(ros_starter), options.frame_observer),
        std::move(ch.msg_rx), ch.cam_args_tx));

    // From here on the frame thread runs. A failure claims the end of the process before the
    // channels and the camera are let go: the frame thread, which then finds its Msg channel
    // closed, reports nothing, and main's report names the cause.
    bool frame_thread_gone = false;
    AppResult<void> served = [&]() -> AppResult<void> {
        ServerState state = ORVALE_TRY(initial_state(*started.camera, args, image, config_yaml));

        PageSide page =
            ORVALE_TRY(start_page_side(io, std::move(bound), std::move(state), ch.cam_args_tx, ch.msg_tx));

        if (!ch.msg_tx.post(msg::Store{page.store})) {
            frame_thread_gone = true;
            return fail(Error::from_str("the frame-processing thread is gone"));
        }

        ORVALE_TRY(start_camera_tasks(io, std::move(started.camera), start_up_drain,
                                      std::move(ch.cam_args_rx), page.store, std::move(ch.msg_tx)));
        ch.cam_args_tx.reset();
        std::shared_ptr<void> version_check = start_version_check_of_build(io);

        ORVALE_TRY(announce_page(args));
        ORVALE_TRY(start_video_streaming(std::move(*page.live_view), std::move(live_view_frames),
                                         std::move(options.before_video_streaming)));

        SPDLOG_LOGGER_INFO(lg, "  running forever");
        io.run();
        return fail(Error::from_str("the event loop ended"));
    }();
    // A frame thread that is gone ends only with a report of its own, which is given time to
    // come first.
    if (frame_thread_gone) await_peer_report();
    if (!claim_process_end()) wait_for_process_end();
    return served;
}

}  // namespace orvale
