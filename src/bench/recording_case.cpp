// The recording case of bench_orvale: 1280 x 1024 MONO8 frames at a fixed camera rate into the
// frame-processing thread, with tracking on and every frame recorded to a tmpfs directory.
// Prints the frames delivered, written and lost, the rate reached, and the FMF write rate
// beside a plain dd of the same size to the same place.
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fmf_file.h"
#include "frame_thread_harness.h"
#include "local_ros_starter.h"
#include "orvale/log.h"
#include "orvale_app/frame_thread.h"

namespace orvale::bench {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kWidth = 1280, kHeight = 1024;
constexpr double kRate = 500.0;  // frames per second the camera delivers
constexpr std::uint64_t kFrames = 2500;

}  // namespace

grabline::Frame bench_frame(std::uint64_t n, std::uint32_t width, std::uint32_t height) {
    grabline::Frame f;
    f.roi = {0, 0, width, height};
    f.stride = width;
    f.pixel_format = grabline::PixelFormat::mono8();
    f.image_data.resize(std::size_t{width} * height);
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(n % 4);
    for (auto& p : f.image_data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p = static_cast<std::uint8_t>(56 + (x & 15));
    }
    // Two bright squares that move, so the tracker has points to find.
    for (std::uint32_t s = 0; s < 2; ++s) {
        const std::uint32_t cx =
            (width / 6 + s * width / 2 + static_cast<std::uint32_t>(n % 200)) % (width - 6);
        const std::uint32_t cy = (height / 4 + s * height / 4) % (height - 6);
        for (std::uint32_t y = cy; y < cy + 6; ++y)
            for (std::uint32_t xx = cx; xx < cx + 6; ++xx) f.image_data[y * width + xx] = 250;
    }
    f.frame_number = n;
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    f.host_timestamp.unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(t).count();
    f.host_timestamp.nanoseconds = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t).count() % 1'000'000'000);
    return f;
}

void Program::end() {
    msg_tx.reset();
    if (frame_thread.joinable()) frame_thread.join();
    if (live_view.joinable()) live_view.join();
}

Program start_program(const std::filesystem::path& dir, std::uint32_t width, std::uint32_t height,
                      std::shared_ptr<FrameObserver> observer) {
    auto [msg_tx, msg_rx] = make_msg_channel();
    auto [fh_tx, fh_rx] = make_channel<FirehoseFrame>(500);
    auto [cam_tx, cam_rx] = make_channel<image_tracker::CamArg>(100);
    FrameThreadArgs args;
    args.camera_name = "Orvale-1";
    args.width = width;
    args.height = height;
    args.pixel_format = grabline::PixelFormat::mono8();
    args.msg_rx = std::move(msg_rx);
    args.firehose_tx = std::move(fh_tx);
    args.cam_args_tx = std::move(cam_tx);
    args.csv_save_dir = dir.native();
    args.start_barrier = std::make_shared<std::barrier<>>(2);
    args.ros_starter = local_ros_starter(std::nullopt);
    args.observer = std::move(observer);
    auto barrier = args.start_barrier;
    Program program;
    program.msg_tx = std::move(msg_tx);
    program.frame_thread =
        std::thread([args = std::move(args)]() mutable { (void)frame_process_thread(std::move(args)); });
    barrier->arrive_and_wait();
    program.live_view = std::thread([rx = std::move(fh_rx)]() mutable {
        while (rx.recv()) {
        }
    });
    program.store = std::make_shared<frontdesk::Store<ServerState>>(ServerState{});
    (void)program.msg_tx.post(msg::Store{program.store});
    for (int i = 0; i < 1000 && !program.store->read([](const ServerState& s) { return s.is_tracking; }); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return program;
}

namespace {

// The camera: frames at a fixed rate from `start`, never waiting for the program (a frame that
// finds the queue full is lost, as in the program). The number of frames lost.
std::uint64_t deliver_frames(MsgSender& msg_tx, Clock::time_point start) {
    std::uint64_t lost = 0;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kRate));
    for (std::uint64_t n = 0; n < kFrames; ++n) {
        std::this_thread::sleep_until(start + period * static_cast<Clock::rep>(n));
        if (!msg_tx.try_send_frame(bench_frame(n, kWidth, kHeight))) ++lost;
    }
    return lost;
}

void print_recording(const std::filesystem::path& path, std::uint64_t lost, double seconds) {
    const std::uint64_t written = fmf_frame_count(path).value_or(0);
    const double bytes = static_cast<double>(std::filesystem::file_size(path));
    std::printf("bench: recording_frames_delivered_1280x1024 = %llu frames\n",
                static_cast<unsigned long long>(kFrames - lost));
    std::printf("bench: recording_frames_written_1280x1024 = %llu frames\n",
                static_cast<unsigned long long>(written));
    std::printf("bench: recording_frames_lost_1280x1024 = %llu frames\n",
                static_cast<unsigned long long>(lost));
    std::printf("bench: recording_rate_1280x1024 = %.1f frames/s\n", static_cast<double>(written) / seconds);
    std::printf("bench: recording_write_rate_1280x1024 = %.1f MB/s\n", bytes / seconds / 1e6);
}

// The same number of bytes as `frames` recorded frames, written by dd to the same place; false
// when dd fails.
bool print_dd_rate(const std::filesystem::path& dir, std::uint64_t frames) {
    const auto dd_path = dir / "dd.bin";
    const std::string cmd = "dd if=/dev/zero of=" + dd_path.native() +
                            " bs=" + std::to_string(kWidth * kHeight + 8) +
                            " count=" + std::to_string(frames) + " 2>/dev/null";
    const auto dd_start = Clock::now();
    if (std::system(cmd.c_str()) != 0) return false;
    const double dd_seconds = std::chrono::duration<double>(Clock::now() - dd_start).count();
    std::printf("bench: dd_write_rate_1280x1024 = %.1f MB/s\n",
                static_cast<double>(std::filesystem::file_size(dd_path)) / dd_seconds / 1e6);
    return true;
}

}  // namespace

int recording_case() {
    log::set_filter_spec("warn");
    char dir_template[] = "/dev/shm/orvale-bench-XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    const std::filesystem::path dir = dir_template;

    Program program = start_program(dir, kWidth, kHeight);
    const auto path = dir / "rec.fmf";
    (void)program.msg_tx.post(msg::StartFMF{path.native(), FrameRate::Maximum});
    const auto start = Clock::now();
    const std::uint64_t lost = deliver_frames(program.msg_tx, start);
    (void)program.msg_tx.post(msg::StopFMF{});
    program.msg_tx.reset();
    program.frame_thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    program.end();

    print_recording(path, lost, seconds);
    if (!print_dd_rate(dir, fmf_frame_count(path).value_or(0))) return 1;
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace orvale::bench
