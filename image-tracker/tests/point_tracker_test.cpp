#include "image_tracker/point_tracker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "datagram_decoder.h"
#include "image_tracker/image_queue.h"
#include "lib/tracker_state.h"
#include "log_recorder.h"
#include "orvale/unique_fd.h"
#include "temp_dir/temp_dir.h"

namespace image_tracker {
namespace {

using ::testing::HasSubstr;
using tracker_test::LogRecorder;

// Sets an environment variable for the life of the object (unset: nullptr).
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The ROS side as the tracker sees it: its ends of the two channels, kept by the test.
struct FakeRos {
    std::string name = "cam_a";
    std::string address = "127.0.0.1:9";
    std::optional<ImageTrackerError> failure;
    int calls = 0;
    std::optional<std::uint8_t> bins_seen;
    std::shared_ptr<ImageQueue> to_ros;
    orvale::Sender<FromRosMessage> from_ros;
    std::shared_ptr<RosSideStop> stop = std::make_shared<RosSideStop>();

    void post(FromRosMessage m) { EXPECT_TRUE(from_ros.try_send(std::move(m))); }
    // The oldest image handed over and not yet taken, if any.
    std::optional<ToRosMessage> take_image() { return to_ros->pop_for(std::chrono::nanoseconds(0)).message; }

    RosStarter starter() {
        return [this](const std::string& camera, const std::string& version, std::uint32_t w, std::uint32_t h,
                      std::optional<std::uint8_t> bins) -> Result<RosStartup> {
            ++calls;
            bins_seen = bins;
            EXPECT_EQ(version, "0.1.9");
            EXPECT_GT(w * h, 0u);
            (void)camera;
            if (failure) return orvale::fail(*failure);
            auto [ttx, trx] = ImageQueue::make();
            auto [ftx, frx] = orvale::make_unbounded_channel<FromRosMessage>();
            to_ros = std::move(trx);
            from_ros = std::move(ftx);
            return RosStartup{name, address, std::move(ttx), std::move(frx), stop};
        };
    }
};

// A UDP socket on 127.0.0.1 that the tracker sends to.
struct UdpPeer {
    orvale::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)};
    std::uint16_t port = 0;
    UdpPeer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// A bound Unix datagram socket in a fresh directory; `pad` lengthens the path.
struct UnixPeer {
    temp_dir::TempDir dir{"tracker-test-"};
    std::string path;
    orvale::UniqueFd fd;
    explicit UnixPeer(std::size_t path_len = 0) {
        path = (dir.path() / "s").native();
        if (path_len > path.size()) path += std::string(path_len - path.size(), 'p');
        fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
        if (path.size() < sizeof(sockaddr_un::sun_path)) {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path, path.data(), path.size());
            EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        }
    }
};

// Datagrams waiting on a non-blocking socket.
std::vector<std::vector<std::uint8_t>> drain(int fd) {
    std::vector<std::vector<std::uint8_t>> out;
    for (;;) {
        std::vector<std::uint8_t> buf(65536);
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) break;
        buf.resize(static_cast<std::size_t>(n));
        out.push_back(std::move(buf));
    }
    return out;
}

grabline::Frame make_frame(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h,
                           std::uint64_t fno, std::uint32_t stride = 0) {
    grabline::Frame f;
    stride = stride ? stride : w;
    f.image_data.assign(static_cast<std::size_t>(stride) * h, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        std::copy_n(px.begin() + y * w, w, f.image_data.begin() + y * stride);
    f.frame_number = fno;
    f.roi = grabline::FrameROI{0, 0, w, h};
    f.stride = stride;
    f.host_timestamp = grabline::DateTime::now_utc();
    f.pixel_format = grabline::PixelFormat::mono8();
    return f;
}

Result<PointTracker> make_tracker(FakeRos& ros, std::uint32_t w, std::uint32_t h, TrackingConfig cfg = {},
                                  std::optional<orvale::Sender<CamArg>> cam = std::nullopt) {
    return PointTracker::create("cam-a", w, h, cfg, std::move(cam), "0.1.9", ros.starter());
}

// Processes flat frames numbered `fno` until one sends a datagram to `peer_fd`: the number of
// frames taken, 21 from an empty background and 1 from a ready one; 0 when none of 40 did.
int frames_until_datagram(PointTracker& t, int peer_fd, std::uint32_t w, std::uint32_t h,
                          std::uint64_t fno = 0) {
    drain(peer_fd);
    const std::vector<std::uint8_t> flat(static_cast<std::size_t>(w) * h, 100);
    for (int n = 1; n <= 40; ++n) {
        auto r = t.process_frame(make_frame(flat, w, h, fno));
        EXPECT_TRUE(r) << r.error().to_text();
        if (!r) return 0;
        if (!drain(peer_fd).empty()) return n;
    }
    return 0;
}

TEST(PointTrackerCreate, BinningVariable) {
    struct Case {
        const char* value;
        std::optional<std::uint8_t> bins;  // when created
        const char* error;                 // else
        bool ros_started;
    };
    const Case cases[] = {
        {nullptr, std::nullopt, nullptr, true},
        {"1", 1, nullptr, true},
        {"+2", 2, nullptr, true},
        {"300", std::nullopt, "could not parse to bins: number too large to fit in target type", false},
        {"a", std::nullopt, "could not parse to bins: invalid digit found in string", false},
        {"", std::nullopt, "could not parse to bins: cannot parse integer from empty string", false},
        {"\xff", std::nullopt, "received not unicode env var", false},
        // Accepted as numbers, but the datagram cannot carry points for them.
        {"0", std::nullopt, "not yet implemented", false},
        {"3", std::nullopt, "not yet implemented", false},
    };
    for (const auto& c : cases) {
        EnvVar env("QUILLON_BIN_PIXELS", c.value);
        FakeRos ros;
        auto t = make_tracker(ros, 8, 6);
        EXPECT_EQ(ros.calls == 1, c.ros_started) << (c.value ? c.value : "(unset)");
        if (c.error) {
            ASSERT_FALSE(t);
            EXPECT_TRUE(t.error().is<orvale::Msg>());
            EXPECT_EQ(t.error().to_text(), c.error);
        } else {
            ASSERT_TRUE(t) << t.error().to_text();
            EXPECT_EQ(ros.bins_seen, c.bins);
        }
    }
}

TEST(PointTrackerCreate, RosFailureAndLongNames) {
    EnvVar env("QUILLON_BIN_PIXELS", nullptr);
    FakeRos ros;
    ros.failure = ImageTrackerError(kind::RosClientError{"no master"});
    auto t = make_tracker(ros, 8, 6);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_text(), "RosClientError: 'no master'");

    FakeRos ok;
    ok.name = std::string(29, 'c');
    EXPECT_TRUE(make_tracker(ok, 8, 6));
    FakeRos long_name;
    long_name.name = std::string(30, 'c');
    auto r = make_tracker(long_name, 8, 6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(),
              "the ROS camera name \"" + std::string(30, 'c') +
                  "\" is 30 bytes long; the realtime datagram carries names of at most 29 bytes");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->to_text(), "InputTooLong");

    // A camera name too long for the datagram never reaches the ROS start-up, so it is never
    // registered with the coordinator.
    FakeRos unused;
    auto early =
        PointTracker::create(std::string(30, 'c'), 8, 6, {}, std::nullopt, "0.1.9", unused.starter());
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().to_text(),
              "the camera name \"" + std::string(30, 'c') +
                  "\" is 30 bytes long; the realtime datagram carries names of at most 29 bytes");
    ASSERT_NE(early.error().cause(), nullptr);
    EXPECT_EQ(early.error().cause()->to_text(), "InputTooLong");
    EXPECT_EQ(unused.calls, 0);
}

// The address the socket is bound to cannot be seen from the tracker's face (a loopback peer
// sees the same source either way): realtime_socket_test checks it.
TEST(PointTrackerCreate, RealtimeDestinations) {
    EnvVar env("QUILLON_BIN_PIXELS", nullptr);
    UdpPeer udp;
    UnixPeer unix107(107);
    struct Case {
        std::string address;
        const char* error;  // nullptr: created, and its datagrams reach `peer_fd`
        int peer_fd;
    };
    const Case cases[] = {
        {udp.address(), nullptr, udp.fd.get()},
        {"file://" + unix107.path, nullptr, unix107.fd.get()},
        {"file://" + unix107.path + "x", "path must be shorter than SUN_LEN", -1},
        {std::string("file://") + '\0' + std::string(107, 'a'), "path must be shorter than SUN_LEN", -1},
        {std::string("file://") + '\0' + std::string(108, 'a'), "path must be no longer than SUN_LEN", -1},
        {"file:///nonexistent-dir-for-tracker/s", "No such file or directory (os error 2)", -1},
        {"127.0.0.1", "invalid socket address", -1},
        {"127.0.0.1:99999", "invalid port value", -1},
        {"127.0.0.1:", "invalid port value", -1},
        {"127.0.0.1:+5", "invalid port value", -1},
    };
    for (const auto& c : cases) {
        FakeRos ros;
        ros.address = c.address;
        auto t = make_tracker(ros, 8, 6);
        if (c.error) {
            ASSERT_FALSE(t) << c.address;
            EXPECT_TRUE(t.error().is<orvale::IoError>()) << c.address;
            EXPECT_THAT(t.error().to_text(), HasSubstr(c.error)) << c.address;
            continue;
        }
        ASSERT_TRUE(t) << c.address << ": " << t.error().to_text();
        EXPECT_EQ(frames_until_datagram(*t, c.peer_fd, 8, 6), 21) << c.address;
    }
}

// ---- end to end ---------------------------------------------------------------------------

struct Spot {
    double x, y;
    int amplitude;  // positive: brighter than the background
};

// Noise around a level of 100, with Gaussian spots of σ 1.2 px at sub-pixel centres.
std::vector<std::uint8_t> render(int w, int h, const std::vector<Spot>& spots, std::mt19937& rng) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h);
    std::uniform_int_distribution<int> noise(-2, 2);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double v = 100 + noise(rng);
            for (const auto& s : spots) {
                double d2 = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y);
                v += s.amplitude * std::exp(-d2 / (2 * 1.2 * 1.2));
            }
            px[static_cast<std::size_t>(y) * w + x] =
                static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
        }
    }
    return px;
}

void end_to_end(const std::string& address, int peer_fd) {
    EnvVar env("QUILLON_BIN_PIXELS", nullptr);
    const int w = 96, h = 72;
    FakeRos ros;
    ros.address = address;
    TrackingConfig cfg;
    cfg.max_num_points = 4;
    cfg.valid_region = CircleParams{48, 36, 34};
    auto t = make_tracker(ros, w, h, cfg);
    ASSERT_TRUE(t) << t.error().to_text();
    std::mt19937 rng(5);

    for (std::uint64_t i = 0; i < 20; ++i) {
        auto pts = t->process_frame(make_frame(render(w, h, {}, rng), w, h, i, 100));
        ASSERT_TRUE(pts);
        EXPECT_TRUE(pts->empty());
    }
    EXPECT_TRUE(drain(peer_fd).empty()) << "no datagram while the background is gathered";

    for (std::uint64_t i = 20; i < 40; ++i) {
        const double k = static_cast<double>(i - 20);
        std::vector<Spot> spots = {
            {30.3 + 0.7 * k, 25.6, 90},   // bright, moving right
            {60.8, 20.2 + 0.9 * k, -70},  // dark, moving down
            {3.5, 3.5, 120},              // bright, outside the valid region
        };
        auto pts = t->process_frame(make_frame(render(w, h, spots, rng), w, h, i, 100));
        ASSERT_TRUE(pts) << pts.error().to_text();
        auto grams = drain(peer_fd);
        ASSERT_EQ(grams.size(), 1u) << "frame " << i;
        auto d = testing_decoder::decode(grams[0]);
        EXPECT_EQ(d.name, "cam_a");
        EXPECT_EQ(d.frame_number, static_cast<std::int32_t>(i));
        ASSERT_EQ(d.points.size(), pts->size());
        ASSERT_EQ(pts->size(), 2u) << "frame " << i;
        for (std::size_t j = 0; j < 2; ++j) {
            // Each found point lies on one of the two spots inside the region.
            const auto& p = (*pts)[j];
            double best = 1e9;
            for (std::size_t s = 0; s < 2; ++s)
                best = std::min(best, std::hypot(p.x - spots[s].x, p.y - spots[s].y));
            EXPECT_LT(best, 0.5) << "frame " << i << " point " << p.x << "," << p.y;
            EXPECT_FLOAT_EQ(static_cast<float>(d.points[j].x), p.x);
            EXPECT_FLOAT_EQ(static_cast<float>(d.points[j].y), p.y);
        }
    }

    // Polarity: only the bright spot.
    cfg.polarity = ContrastPolarity::DetectLight;
    ASSERT_TRUE(t->set_config(cfg));
    auto pts =
        t->process_frame(make_frame(render(w, h, {{40.2, 30.7, 90}, {60.5, 40.5, -90}}, rng), w, h, 40, 100));
    ASSERT_TRUE(pts);
    ASSERT_EQ(pts->size(), 1u);
    EXPECT_LT(std::hypot((*pts)[0].x - 40.2, (*pts)[0].y - 30.7), 0.5);
    EXPECT_EQ(drain(peer_fd).size(), 1u);

    // A frame of another size changes nothing; the next good frame is processed as usual.
    auto bad = t->process_frame(make_frame(render(w - 1, h, {}, rng), w - 1, h, 41));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is<kind::ImageSizeChanged>());
    EXPECT_TRUE(drain(peer_fd).empty());
    // The background was kept: the next frame is detected on and sends its datagram.
    ASSERT_TRUE(t->process_frame(make_frame(render(w, h, {}, rng), w, h, 42)));
    EXPECT_EQ(drain(peer_fd).size(), 1u);
}

TEST(PointTrackerEndToEnd, OverUdp) {
    UdpPeer peer;
    end_to_end(peer.address(), peer.fd.get());
}

TEST(PointTrackerEndToEnd, OverUnixDatagram) {
    UnixPeer peer;
    end_to_end("file://" + peer.path, peer.fd.get());
}

// ---- frame checks and configuration --------------------------------------------------------

// A 16 x 12 tracker whose datagrams go to a Unix socket of the test's, with the camera-command
// channel or without, and the binning variable as given while it is made.
struct Ready {
    FakeRos ros;
    std::optional<PointTracker> tracker;
    orvale::Receiver<CamArg> commands;
    std::mt19937 rng{3};
    int w = 16, h = 12;

    explicit Ready(bool with_commands = true, const char* bins = nullptr) {
        EnvVar env("QUILLON_BIN_PIXELS", bins);
        std::optional<orvale::Sender<CamArg>> tx;
        if (with_commands) {
            auto [s, r] = orvale::make_channel<CamArg>(100);
            tx = std::move(s);
            commands = std::move(r);
        }
        ros.address = "file://" + unix_.path;
        auto t = make_tracker(ros, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {},
                              std::move(tx));
        EXPECT_TRUE(t) << t.error().to_text();
        tracker.emplace(std::move(*t));
    }
    // A noisy frame; `host_seconds` sets the time at which it left the driver.
    Result<std::vector<FoundPoint>> frame(std::uint64_t fno = 0,
                                          std::optional<std::int64_t> host_seconds = {}) {
        auto f = make_frame(render(w, h, {}, rng), static_cast<std::uint32_t>(w),
                            static_cast<std::uint32_t>(h), fno);
        if (host_seconds) f.host_timestamp = grabline::DateTime{*host_seconds, 0, 0};
        return tracker->process_frame(f);
    }
    int frames_until_datagram(std::uint64_t fno = 0) {
        return ::image_tracker::frames_until_datagram(*tracker, unix_.fd.get(), static_cast<std::uint32_t>(w),
                                                      static_cast<std::uint32_t>(h), fno);
    }
    std::vector<std::vector<std::uint8_t>> datagrams() { return drain(unix_.fd.get()); }
    UnixPeer unix_;
};

TEST(PointTrackerFrames, FramesThatCannotBeReadAsOneBytePerPixel) {
    Ready r;
    auto good = make_frame(std::vector<std::uint8_t>(16 * 12, 9), 16, 12, 0, 20);
    struct Case {
        const char* name;
        std::function<void(grabline::Frame&)> spoil;
        const char* error;
    };
    const Case cases[] = {
        {"16-bit",
         [](auto& f) { f.pixel_format = grabline::PixelFormat::mono16(grabline::Endianness::Little); },
         "frame is not one byte per pixel: MONO16(Little)"},
        {"colour", [](auto& f) { f.pixel_format = grabline::PixelFormat(grabline::PixelFormatKind::RGB8); },
         "frame is not one byte per pixel"},
        {"short", [](auto& f) { f.image_data.resize(20 * 11 + 15); }, "frame data too short"},
        {"stride below width", [](auto& f) { f.stride = 15; }, "frame data too short"},
    };
    for (const auto& c : cases) {
        auto f = good;
        c.spoil(f);
        auto res = r.tracker->process_frame(f);
        ASSERT_FALSE(res) << c.name;
        EXPECT_THAT(res.error().to_text(), HasSubstr(c.error)) << c.name;
    }
    // Exactly (height − 1) · stride + width bytes is enough, and Bayer frames are one byte per pixel.
    auto exact = good;
    exact.image_data.resize(20 * 11 + 16);
    exact.pixel_format = grabline::PixelFormat(grabline::PixelFormatKind::BayerGRBG8);
    EXPECT_TRUE(r.tracker->process_frame(exact));
}

TEST(PointTrackerConfig, SetConfigReplacesMaskAndKeepsTheBackground) {
    Ready r;
    ASSERT_EQ(r.frames_until_datagram(), 21);
    TrackingConfig c;
    c.valid_region = CircleParams{8, 6, 3};
    ASSERT_TRUE(r.tracker->set_config(c));
    EXPECT_EQ(r.tracker->config(), c);
    EXPECT_EQ(r.tracker->valid_region(), Shape(CircleParams{8, 6, 3}));
    // The new region applies to the next frame, which the kept background lets the detection
    // see: of two equal spots only the one at the centre is found, the corner being outside.
    std::vector<std::uint8_t> spots(16 * 12, 100);
    spots[0] = 200;
    spots[6 * 16 + 8] = 200;
    auto pts = r.tracker->process_frame(make_frame(spots, 16, 12, 21));
    ASSERT_TRUE(pts) << pts.error().to_text();
    ASSERT_EQ(pts->size(), 1u);
    EXPECT_FLOAT_EQ((*pts)[0].x, 8.0f);
    EXPECT_FLOAT_EQ((*pts)[0].y, 6.0f);
    EXPECT_EQ(r.datagrams().size(), 1u);
    ASSERT_TRUE(r.tracker->clear_background());
    EXPECT_EQ(r.frames_until_datagram(), 21) << "the background starts again";
}

TEST(PointTrackerFrames, FoundPointsCarryOrientationAndPeak) {
    Ready r;
    const std::vector<std::uint8_t> flat(16 * 12, 100);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(r.tracker->process_frame(make_frame(flat, 16, 12, i)));
    TrackingConfig c;
    c.max_num_points = 2;
    ASSERT_TRUE(r.tracker->set_config(c));
    auto streaks = flat;
    for (int k = 0; k < 4; ++k) streaks[static_cast<std::size_t>(2 + k) * 16 + 2 + k] = 180;  // slope +1
    streaks[10 * 16 + 14] = 150;  // a single pixel, outside the first window
    auto pts = r.tracker->process_frame(make_frame(streaks, 16, 12, 20));
    ASSERT_TRUE(pts) << pts.error().to_text();
    ASSERT_EQ(pts->size(), 2u);
    ASSERT_TRUE((*pts)[0].orientation);
    EXPECT_FLOAT_EQ(*(*pts)[0].orientation, static_cast<float>(std::numbers::pi / 4));
    EXPECT_FLOAT_EQ((*pts)[0].x, 3.5f);
    EXPECT_FLOAT_EQ((*pts)[0].y, 3.5f);
    EXPECT_EQ((*pts)[0].peak_diff, 80);
    EXPECT_FALSE((*pts)[1].orientation);
    EXPECT_EQ((*pts)[1].peak_diff, 50);
}

// ---- the ROS side's messages ---------------------------------------------------------------

TEST(PointTrackerRos, CameraCommandsOnePerFrame) {
    Ready r;
    r.ros.post(from_ros::SetGainDb{3.5});
    r.ros.post(from_ros::SetExposureUsec{1500});
    r.ros.post(from_ros::SetExternalTrigger{true});
    r.ros.post(from_ros::SetExternalTrigger{false});
    r.ros.post(from_ros::Quit{});
    const CamArg expected[] = {cam_arg::SetGain{3.5}, cam_arg::SetExposureTime{1500.0},
                               cam_arg::SetTriggerMode{grabline::TriggerMode::On},
                               cam_arg::SetTriggerMode{grabline::TriggerMode::Off}, cam_arg::DoQuit{}};
    for (const auto& e : expected) {
        ASSERT_TRUE(r.frame());
        auto got = r.commands.try_recv();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, e);
        EXPECT_FALSE(r.commands.try_recv()) << "one message per frame";
    }
}

// Each frame takes one message at its end. The frame offset and the clock model show in the
// next frame's trace record: the frame count and the latency against the trigger clock.
TEST(PointTrackerRos, StateMessages) {
    LogRecorder log("info,image_tracker=trace");
    Ready r;
    ASSERT_EQ(r.frames_until_datagram(), 21);
    r.ros.post(from_ros::SetCollectingBackground{false});
    r.ros.post(from_ros::SetExpectedTriggerFramerate{99.5f});
    r.ros.post(from_ros::FrameOffset{100});
    r.ros.post(from_ros::ClockModel{0.5, 4.0});
    r.ros.post(from_ros::ClockModel{std::nan(""), 1.0});
    r.ros.post(from_ros::TakeBackground{});
    ASSERT_TRUE(r.frame(1000));
    EXPECT_FALSE(r.tracker->config().do_update_background_model);
    ASSERT_TRUE(r.frame(1001));
    // No step of the tracker reads the expected trigger rate, so only its state shows it.
    EXPECT_EQ(TrackerAccess::state(*r.tracker).expected_trigger_framerate, 99.5f);
    ASSERT_TRUE(r.frame(1002));
    log.take();
    ASSERT_TRUE(r.frame(1003, 1000));
    EXPECT_THAT(log.take(), ::testing::ContainsRegex("cam_a 903 [0-9]+: acquire NaN msec"));
    // 1000 s - (903 * 0.5 + 4) s = 544.5 s.
    ASSERT_TRUE(r.frame(1003, 1000));
    EXPECT_THAT(log.take(), ::testing::ContainsRegex("cam_a 903 [0-9]+: acquire 544500 msec"));
    ASSERT_TRUE(r.frame(1003, 1000));
    EXPECT_THAT(log.take(), ::testing::ContainsRegex("cam_a 903 [0-9]+: acquire NaN msec"));
    // That frame took TakeBackground: the background starts again.
    EXPECT_EQ(r.frames_until_datagram(), 21);
}

// Processes `f` and says whether it came within 0.2 s of the tracker's last periodic image (or of
// its start), as this thread measures around the call: only such a frame must hand over no
// periodic image. A frame that a busy machine held up longer is rightly due one.
bool within_the_period(PointTracker& t, const grabline::Frame& f) {
    const auto last = TrackerAccess::state(t).last_periodic_image;
    EXPECT_TRUE(t.process_frame(f));
    return std::chrono::steady_clock::now() - last <= std::chrono::milliseconds(200);
}

// Processes `f` until a frame comes within the period; the images that the frames held up past
// it were due are taken off the queue, and what the frame within it handed over is left there.
void frame_within_the_period(Ready& r, const grabline::Frame& f) {
    for (int frames = 1; !within_the_period(*r.tracker, f); ++frames) {
        while (r.ros.take_image()) {
        }
        ASSERT_LT(frames, 20) << "every frame was held up past 0.2 s";
    }
}

TEST(PointTrackerRos, RequestedAndPeriodicImages) {
    Ready r;
    // A strided frame: the image carries only `width` bytes of each row.
    std::vector<std::uint8_t> px(16 * 12);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i);
    auto f = make_frame(px, 16, 12, 0, 24);
    r.ros.post(from_ros::GetImage{});
    const bool first_within_the_period = within_the_period(*r.tracker, f);
    auto msg = r.ros.take_image();
    ASSERT_TRUE(msg);
    auto* req = std::get_if<to_ros::RequestedImage>(&*msg);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->image.width, 16u);
    EXPECT_EQ(req->image.height, 12u);
    EXPECT_EQ(req->image.step, 16u);
    EXPECT_EQ(req->image.encoding, "mono8");
    EXPECT_EQ(req->image.is_bigendian, 0);
    EXPECT_EQ(req->image.header, RosImage::Header{});
    EXPECT_EQ(req->image.data, px);

    // No periodic image within 0.2 s of the last one (the tracker's start counts as one); one
    // after.
    if (!first_within_the_period) {
        while (r.ros.take_image()) {
        }
    }
    ASSERT_NO_FATAL_FAILURE(frame_within_the_period(r, f));
    EXPECT_FALSE(r.ros.take_image());
    std::this_thread::sleep_for(std::chrono::milliseconds(220));
    ASSERT_TRUE(r.tracker->process_frame(f));
    auto periodic = r.ros.take_image();
    ASSERT_TRUE(periodic);
    EXPECT_TRUE(std::holds_alternative<to_ros::PeriodicImage>(*periodic));
    ASSERT_NO_FATAL_FAILURE(frame_within_the_period(r, f));
    EXPECT_FALSE(r.ros.take_image());
}

TEST(PointTrackerRos, PeriodicImagesReplaceTheOldestWaitingAndAClosedQueueIsFatal) {
    std::vector<std::uint8_t> px(16 * 12, 5);
    auto f = make_frame(px, 16, 12, 0);
    FakeRos ros;
    auto t = make_tracker(ros, 16, 12);
    ASSERT_TRUE(t);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(220));
        ASSERT_TRUE(t->process_frame(f)) << i;  // the third periodic image replaces the first
    }
    EXPECT_EQ(ros.to_ros->size(), ImageQueue::kMaxPeriodic);
    EXPECT_EQ(ros.to_ros->replaced(), 1u);
    ros.to_ros->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(220));
    auto e = t->process_frame(f);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_text(), "RosClientError: 'SendError(..)'");
}

TEST(PointTrackerRos, AHandOffAfterTheRosWorkerStoppedNamesTheWorkersFailure) {
    // The worker records why it stopped before it lets go of the image channel; the hand-off
    // that then fails reports that first failure, not the closed channel.
    struct Case {
        const char* name;
        std::optional<std::string> reason;
        bool requested;  // a requested image, else a periodic one
        const char* text;
    };
    const Case cases[] = {
        {"PeriodicAfterAFailedPoll", "get cam commands: service cannot process request: no more commands",
         false, "RosClientError: 'get cam commands: service cannot process request: no more commands'"},
        {"RequestedAfterAFailedUpload", "set_image: coordinator says no", true,
         "RosClientError: 'set_image: coordinator says no'"},
        {"PeriodicWithoutAReason", std::nullopt, false, "RosClientError: 'SendError(..)'"},
        {"RequestedWithoutAReason", std::nullopt, true, "RosClientError: 'SendError(..)'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ready r;
        if (c.reason) r.ros.stop->record(*c.reason);
        r.ros.to_ros->close();
        if (c.requested) r.ros.post(from_ros::GetImage{});
        std::this_thread::sleep_for(std::chrono::milliseconds(220));
        auto e = r.frame();
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().is<kind::RosClientError>());
        EXPECT_EQ(e.error().to_text(), c.text);
    }
}

TEST(PointTrackerRos, FailedHandOffs) {
    LogRecorder log("info,image_tracker=trace");
    {
        // The command channel's receiver is gone: the send fails once and uses the sender up.
        Ready r;
        r.commands = orvale::Receiver<CamArg>();
        r.ros.post(from_ros::SetGainDb{1});
        r.ros.post(from_ros::SetGainDb{2});
        r.ros.post(from_ros::FrameOffset{7});
        auto e = r.frame();
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().to_text(), "RosClientError: 'SendError(\"...\")'");
        EXPECT_TRUE(r.frame());
        EXPECT_TRUE(r.frame());
        // The frame offset was heard: once the background is ready, frame 10 is counted as 3.
        log.take();
        EXPECT_GT(r.frames_until_datagram(10), 0);
        EXPECT_THAT(log.take(), HasSubstr("cam_a 3 1: acquire NaN msec"));
    }
    {
        // Without a command sender only the clock model and frame offset are heard.
        Ready r(false);
        r.ros.post(from_ros::GetImage{});
        r.ros.post(from_ros::ClockModel{1, 2});
        r.ros.post(from_ros::FrameOffset{0});
        ASSERT_TRUE(r.frame());
        ASSERT_TRUE(r.frame());
        // No requested image. (A periodic one comes only when a busy machine held the frames up
        // past 0.2 s from the tracker's start.)
        while (auto m = r.ros.take_image()) EXPECT_FALSE(std::holds_alternative<to_ros::RequestedImage>(*m));
        EXPECT_EQ(r.frames_until_datagram(), 19) << "the background holds two frames already";
        // 1000 s - (10 * 1 + 2) s = 988 s.
        log.take();
        ASSERT_TRUE(r.frame(10, 1000));
        EXPECT_THAT(log.take(), ::testing::ContainsRegex("cam_a 10 [0-9]+: acquire 988000 msec"));
    }
    {
        Ready r;
        r.ros.to_ros->close();
        r.ros.post(from_ros::GetImage{});
        auto e = r.frame();
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().to_text(), "RosClientError: 'SendError(..)'");
    }
    {
        Ready r;
        r.ros.from_ros = orvale::Sender<FromRosMessage>();
        auto e = r.frame();
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().is<kind::TryRecvError>());
        EXPECT_EQ(e.error().to_text(), "receiving on a closed channel");
    }
}

TEST(PointTrackerRealtime, SendFailureIsAnErrorAndDropsTheBackground) {
    LogRecorder log("info,image_tracker=trace");
    Ready r;
    r.ros.post(from_ros::FrameOffset{3});
    for (int i = 0; i < 21; ++i) ASSERT_TRUE(r.frame(10));
    EXPECT_THAT(log.text(), HasSubstr("cam_a 7 1: acquire NaN msec, preprocess "));
    EXPECT_THAT(log.text(), HasSubstr("frame 7: "));
    r.unix_.fd.reset();  // the coordinator's socket is gone
    auto e = r.frame();
    ASSERT_FALSE(e);
    // The error names the peer that refused; its cause is the system's word.
    EXPECT_EQ(e.error().to_text(),
              "could not send the realtime datagram to the coordinator at file://" + r.unix_.path);
    ASSERT_NE(e.error().cause(), nullptr);
    EXPECT_EQ(e.error().cause()->to_text(), "Connection refused (os error 111)");
    EXPECT_THAT(log.text(), HasSubstr("error sending socket data: Connection refused (os error 111)"));
    // The background was dropped: the next 20 frames gather a new one and send nothing, so they
    // succeed; the first frame on the new background fails to send again.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(r.frame()) << i;
    EXPECT_FALSE(r.frame());
}

// The datagram carries coordinates in sensor pixels: with 2 x 2 binning, twice the found ones.
TEST(PointTrackerRealtime, BinnedCoordinatesLeaveInSensorPixels) {
    struct Case {
        const char* bins;
        double scale;
    };
    for (const Case c : {Case{nullptr, 1.0}, Case{"1", 1.0}, Case{"2", 2.0}}) {
        SCOPED_TRACE(c.bins ? c.bins : "(unset)");
        Ready r(true, c.bins);
        ASSERT_EQ(r.frames_until_datagram(), 21);
        std::vector<std::uint8_t> spot(16 * 12, 100);
        spot[5 * 16 + 3] = 200;
        auto pts = r.tracker->process_frame(make_frame(spot, 16, 12, 21));
        ASSERT_TRUE(pts) << pts.error().to_text();
        ASSERT_EQ(pts->size(), 1u);
        EXPECT_FLOAT_EQ((*pts)[0].x, 3.0f);
        EXPECT_FLOAT_EQ((*pts)[0].y, 5.0f);
        auto grams = r.datagrams();
        ASSERT_EQ(grams.size(), 1u);
        const auto d = testing_decoder::decode(grams[0]);
        ASSERT_EQ(d.points.size(), 1u);
        EXPECT_DOUBLE_EQ(d.points[0].x, 3.0 * c.scale);
        EXPECT_DOUBLE_EQ(d.points[0].y, 5.0 * c.scale);
    }
}

}  // namespace
}  // namespace image_tracker
