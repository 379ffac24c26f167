// Milliseconds per frame of PointTracker::process_frame, median and 99th percentile, for the
// kinds of frames the tracker sees: background accumulation, background update, and ready
// frames with 5 and with 100 points. Datagrams go to a UDP socket on the loopback address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "image_tracker/image_queue.h"
#include "image_tracker/point_tracker.h"
#include "orvale/unique_fd.h"

using namespace image_tracker;

namespace {

// A UDP socket on a free loopback port that takes the tracker's datagrams and never reads them.
struct Sink {
    orvale::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM, 0)};
    std::string address;
    Sink() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
};

// Noise around 100 with `spots` bright and dark Gaussian spots spread over the frame.
grabline::Frame scene(int w, int h, int spots, std::mt19937& rng, std::uint64_t fno) {
    grabline::Frame f;
    f.image_data.resize(static_cast<std::size_t>(w) * h);
    std::uniform_int_distribution<int> noise(-3, 3);
    for (auto& p : f.image_data) p = static_cast<std::uint8_t>(100 + noise(rng));
    std::uniform_int_distribution<int> xd(8, w - 9), yd(8, h - 9);
    for (int s = 0; s < spots; ++s) {
        int cx = xd(rng), cy = yd(rng), amp = s % 2 ? 80 : -80;
        for (int y = cy - 4; y <= cy + 4; ++y) {
            for (int x = cx - 4; x <= cx + 4; ++x) {
                double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                auto& p = f.image_data[static_cast<std::size_t>(y) * w + x];
                p = static_cast<std::uint8_t>(
                    std::clamp(p + static_cast<int>(amp * std::exp(-d2 / 3.0)), 0, 255));
            }
        }
    }
    f.frame_number = fno;
    f.roi = grabline::FrameROI{0, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    f.stride = static_cast<std::uint32_t>(w);
    f.host_timestamp = grabline::DateTime::now_utc();
    f.pixel_format = grabline::PixelFormat::mono8();
    return f;
}

struct Stats {
    double median, p99;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    return {at(0.5), at(0.99)};
}

void print(const char* kind, int w, int h, const Stats& s) {
    std::printf("bench: %s_median_%dx%d = %.3f ms\n", kind, w, h, s.median);
    std::printf("bench: %s_p99_%dx%d = %.3f ms\n", kind, w, h, s.p99);
}

// A tracker of one frame size, its ROS side's queue and channel ends and the scenes it is timed on.
class Rig {
public:
    Rig(int w, int h) {
        RosStarter start = [this](const std::string&, const std::string&, std::uint32_t, std::uint32_t,
                                  std::optional<std::uint8_t>) -> Result<RosStartup> {
            auto [ttx, trx] = ImageQueue::make();
            auto [ftx, frx] = orvale::make_unbounded_channel<FromRosMessage>();
            to_ros_ = std::move(trx);
            from_ros_ = std::move(ftx);
            return RosStartup{"bench_cam", sink_.address, std::move(ttx), std::move(frx)};
        };
        auto tracker =
            PointTracker::create("bench-cam", w, h, TrackingConfig{}, std::nullopt, "bench", start);
        if (!tracker) {
            std::fprintf(stderr, "tracker: %s\n", tracker.error().to_text().c_str());
            std::exit(1);
        }
        tracker_.emplace(std::move(*tracker));
        std::mt19937 rng(1);
        for (int i = 0; i < 4; ++i) {
            quiet_.push_back(scene(w, h, 0, rng, i));
            few_.push_back(scene(w, h, 8, rng, i));
            many_.push_back(scene(w, h, 140, rng, i));
        }
    }

    // Accumulation: frames 2 to 19 after each clearing.
    Stats accumulation(int samples) {
        std::vector<double> acc;
        while (static_cast<int>(acc.size()) < samples) {
            (void)tracker_->clear_background();
            for (int i = 1; i <= 20; ++i) {
                double ms = timed(quiet(i)).first;
                if (i >= 2 && i <= 19) acc.push_back(ms);
            }
        }
        return stats(acc);
    }

    // Ready frames after a fresh background, with the given update interval and point limit; the
    // points found are checked against `expect_points` where given.
    Stats ready(int samples, std::uint16_t interval, std::uint16_t max_points, bool many,
                std::optional<std::size_t> expect_points) {
        TrackingConfig c;
        c.bg_update_interval = interval;
        c.max_num_points = max_points;
        (void)tracker_->set_config(c);
        (void)tracker_->clear_background();
        for (int i = 0; i < 20; ++i) timed(quiet(i));
        const auto& frames = many ? many_ : few_;
        std::vector<double> v;
        for (int i = 0; i < samples; ++i) {
            auto [ms, n] = timed(frames[static_cast<std::size_t>(i) % frames.size()]);
            if (expect_points && n != *expect_points) {
                std::fprintf(stderr, "expected %zu points, found %zu\n", *expect_points, n);
                std::exit(1);
            }
            v.push_back(ms);
        }
        return stats(v);
    }

private:
    const grabline::Frame& quiet(int i) const { return quiet_[static_cast<std::size_t>(i) % quiet_.size()]; }

    // One frame through the tracker: its time in milliseconds and the number of points found.
    std::pair<double, std::size_t> timed(const grabline::Frame& f) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = tracker_->process_frame(f);
        auto t1 = std::chrono::steady_clock::now();
        if (!r) {
            std::fprintf(stderr, "process_frame: %s\n", r.error().to_text().c_str());
            std::exit(1);
        }
        while (to_ros_->pop_for(std::chrono::nanoseconds(0)).outcome == ImageQueue::Outcome::Image) {
        }
        return {std::chrono::duration<double, std::milli>(t1 - t0).count(), r->size()};
    }

    Sink sink_;
    std::shared_ptr<ImageQueue> to_ros_;
    orvale::Sender<FromRosMessage> from_ros_;
    std::optional<PointTracker> tracker_;
    std::vector<grabline::Frame> quiet_, few_, many_;
};

void run(int w, int h, int samples) {
    Rig rig(w, h);
    print("accumulation_frame", w, h, rig.accumulation(samples));
    // Every frame updates the background here; the spots it folds in raise the deviation
    // around them, so fewer of them stand out, and the count is not checked.
    print("update_frame", w, h, rig.ready(samples, 0, 5, false, std::nullopt));
    print("ready_frame_5_points", w, h, rig.ready(samples, 65535, 5, false, 5));
    print("ready_frame_100_points", w, h, rig.ready(samples, 65535, 100, true, 100));
}

}  // namespace

int main() {
    run(640, 480, 400);
    run(1280, 1024, 300);
    run(2048, 2048, 120);
    return 0;
}
