// Frame delivery through the IIDC back-end over the simulated libdc1394: the time from a frame
// being pushed into the simulated camera to the event loop's poll returning it, and the CPU
// time the receiving side (event loop and descriptor waiter) spends per frame.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>
#include <vector>

#include "grabline_dc1394/module.h"
#include "orvale/asio.h"
#include "sim_dc1394/control.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clock id decides whose time is counted: the process clock sums all threads, the thread clock
// covers just the caller, so a thread has to read its own from inside.
double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Figures {
    double median_us = 0;
    double p99_us = 0;
    double cpu_us_per_frame = 0;
};

// Measures one image size on a fresh simulated bus. `out` is written only when the run succeeds.
bool run(std::uint32_t width, std::uint32_t height, int frames, Figures& out) {
    sim_dc1394_reset();
    sim_dc1394_camera cam;
    sim_dc1394_camera_init(&cam);
    // The guid is the number at the end of the name opened below. The camera must be added before
    // create_module, which lists the bus once.
    cam.guid = 1;
    cam.max_width = width;
    cam.max_height = height;
    if (sim_dc1394_add_camera(&cam) != 0) return false;
    auto module = grabline_dc1394::create_module();
    if (!module) return false;
    auto camera = (*module)->open_camera("Orvale-1");
    if (!camera || !(*camera)->acquisition_start()) return false;
    auto stream = (*camera)->frames();
    if (!stream) return false;

    std::vector<std::uint8_t> image(sim_dc1394_frame_bytes(0));
    // The byte values wrap after 255, so the image repeats 0 to 255.
    std::iota(image.begin(), image.end(), 0);
    std::vector<Clock::time_point> pushed(static_cast<std::size_t>(frames));
    std::vector<double> latency_us;
    latency_us.reserve(static_cast<std::size_t>(frames));
    // Counts frames taken and is also what the producer sleeps on, so a failure raises it too.
    std::atomic<int> received{0};
    std::atomic<bool> failed{false};
    double producer_cpu = 0;

    orvale::asio::io_context io;
    std::thread producer;
    double process_cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    orvale::asio::co_spawn(
        io,
        [&]() -> orvale::asio::awaitable<void> {
            orvale::WakeSignal signal;
            bool started = false;
            while (received.load() < frames) {
                auto p = (*stream)->poll(signal.waker());
                if (auto* f = std::get_if<grabline::Frame>(&p)) {
                    auto now = Clock::now();
                    // The back-end numbers a newly opened camera's frames from 0, so frame_number
                    // equals the producer's index `i` for the same frame.
                    latency_us.push_back(
                        std::chrono::duration<double, std::micro>(now - pushed[f->frame_number]).count());
                    received.fetch_add(1);
                    received.notify_one();
                    continue;
                }
                if (!std::holds_alternative<grabline::NotReady>(p)) {
                    failed = true;
                    // An atomic wait returns only once the value has changed, so the count goes up
                    // although no frame came. `failed` is set first, so the woken producer sees it
                    // and stops.
                    received.fetch_add(1);
                    received.notify_one();
                    co_return;
                }
                // The first NotReady means the descriptor waiter is running and holds a wake
                // request. Starting the producer earlier could let the first poll find a frame
                // without any wake-up.
                if (!started) {
                    started = true;
                    // Frames come one at a time, each after the previous one was taken, so
                    // every frame finds the task asleep and travels the whole wake-up path.
                    producer = std::thread([&] {
                        double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
                        for (int i = 0; i < frames && !failed; ++i) {
                            // Stamped before the push, because the frame can be received before
                            // the push returns.
                            pushed[static_cast<std::size_t>(i)] = Clock::now();
                            if (sim_dc1394_push_frame(0, image.data(), image.size()) !=
                                SIM_DC1394_FRAME_QUEUED) {
                                failed = true;
                                break;
                            }
                            // For frame 0 this sleeps while the count is 0 and goes on at 1.
                            for (int seen = received.load(); seen <= i && !failed; seen = received.load()) {
                                received.wait(seen);
                            }
                            std::this_thread::sleep_for(std::chrono::microseconds(300));
                        }
                        producer_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
                    });
                }
                co_await signal.wait();
            }
        },
        orvale::asio::detached);
    // Returns once the coroutine has ended. The join must come before producer_cpu is read, since
    // the producer writes it last.
    io.run();
    if (producer.joinable()) producer.join();
    double consumer_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_start - producer_cpu;
    if (failed || latency_us.size() != static_cast<std::size_t>(frames)) return false;

    std::sort(latency_us.begin(), latency_us.end());
    // With 1000 sorted latencies the median is entry 500 and the 99th percentile entry 990.
    out.median_us = latency_us[latency_us.size() / 2];
    out.p99_us = latency_us[latency_us.size() * 99 / 100];
    // Seconds to microseconds per frame: 0.02 s over 1000 frames gives 20.
    out.cpu_us_per_frame = consumer_cpu / frames * 1e6;
    return true;
}

}  // namespace

int main() {
    struct Size {
        std::uint32_t w, h;
    };
    for (Size s : {Size{640, 480}, Size{1280, 1024}}) {
        Figures f;
        if (!run(s.w, s.h, 1000, f)) {
            std::fprintf(stderr, "bench_grabline_dc1394: run at %ux%u failed\n", s.w, s.h);
            return 1;
        }
        std::printf("bench: frame_latency_median_%ux%u = %.1f us\n", s.w, s.h, f.median_us);
        std::printf("bench: frame_latency_p99_%ux%u = %.1f us\n", s.w, s.h, f.p99_us);
        std::printf("bench: receive_cpu_time_per_frame_%ux%u = %.1f us\n", s.w, s.h, f.cpu_us_per_frame);
    }
    sim_dc1394_reset();
    return 0;
}
