/*
 * Runs the whole program on a detached thread of the calling process and drives it over HTTP as a
 * browser page would. A caller starts the program first, then opens a session on the returned
 * port; the session's cookie goes with each camera command. Two further helpers measure from
 * outside: one the camera's frame rate, the other a recording's final length.
 */
#include "in_process_program.h"

#include <cstdio>
#include <thread>

#include "fmf_file.h"
#include "frame_thread_harness.h"
#include "local_ros_starter.h"
#include "orvale_app/run.h"

namespace orvale::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint16_t start_in_process_program(const std::filesystem::path& dir,
                                       const std::filesystem::path& fmf_template,
                                       std::shared_ptr<FrameObserver> observer) {
    CliArgs args;
    args.jwt_secret = "bench";
    const std::uint16_t port = http_test_client::free_port();
    args.http_server_addr = "127.0.0.1:" + std::to_string(port);
    args.csv_save_dir = dir.native();
    args.fmf_filename_template = fmf_template.native();
    std::thread program([args, observer]() mutable {
        RunOptions options;
        options.frame_observer = observer;
        auto r = run(std::move(args), local_ros_starter(std::nullopt), std::move(options));
        std::fprintf(stderr, "run ended: %s\n", r ? "" : r.error().to_text().c_str());
        // Ends the whole process, since the thread is detached and no caller could learn that the
        // program stopped.
        std::_Exit(2);
    });
    program.detach();
    // After 60 s without a 200 the port is returned all the same.
    const auto served_by = Clock::now() + 60s;
    while (Clock::now() < served_by && http_test_client::request(port, "GET", "/", {}, "").status != 200)
        std::this_thread::sleep_for(50ms);
    return port;
}

// The event stream's response stays open, so commands need a second connection.
PageSession::PageSession(std::uint16_t port) : stream_(port, 2s), posts_(port, 2s) {
    if (!stream_.send_request("GET", "/orvale-events", {"Accept: text/event-stream"})) return;
    cookie_ = http_test_client::cookie_value(stream_.read_head(), "orvale-client").value_or("");
}

bool PageSession::to_camera(const nlohmann::json& command) {
    const nlohmann::json body = {{"name", "to_camera"}, {"args", command}};
    posts_.send_request("POST", "/callback",
                        {"Cookie: orvale-client=" + cookie_, "Content-Type: application/json"}, body.dump());
    return posts_.read_response().status == 200;
}

// Dropped frames count as offered: 990 delivered and 10 dropped more over 2 s give 500 frames/s.
double camera_rate_since(const sim_dc1394_camera_state& before, Clock::time_point t0) {
    sim_dc1394_camera_state now{};
    sim_dc1394_get_state(0, &now);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(now.frames_delivered + now.frames_dropped - before.frames_delivered -
                               before.frames_dropped) /
           secs;
}

std::uint64_t settled_frame_count(const std::filesystem::path& path) {
    std::optional<std::uint64_t> last;
    // Readings 40, then 52 six times, return 52: the first 52 resets the count, five repeats end
    // it. An unreadable header leaves the count as it is and is retried without limit.
    for (int still = 0; still < 5; std::this_thread::sleep_for(100ms)) {
        const auto count = fmf_frame_count(path);
        if (!count) continue;
        still = last == count ? still + 1 : 0;
        last = count;
    }
    return last.value_or(0);
}

}  // namespace orvale::bench
