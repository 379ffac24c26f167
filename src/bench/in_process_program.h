// The program (run) in process on the simulated camera, for bench_orvale's sections that drive it
// through its page: each runs in a child process of its own, so that the program's threads and
// the simulated camera end with it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support/child_process.h"
#include "http_test_client/client.h"
#include "orvale_app/frame_thread.h"
#include "sim_dc1394/control.h"

namespace orvale::bench {

// Starts run() on a thread of its own, serving a free loopback port, its recordings named by
// `fmf_template` and its CSV files in `dir`; the process ends with status 2 should run return.
// Returns the port once the page is served (or after 60 s).
std::uint16_t start_in_process_program(const std::filesystem::path& dir,
                                       const std::filesystem::path& fmf_template,
                                       std::shared_ptr<FrameObserver> observer);

// A page's session: the event stream that gives it its cookie, and its callbacks.
class PageSession {
public:
    explicit PageSession(std::uint16_t port);
    bool to_camera(const nlohmann::json& command);

private:
    http_test_client::Connection stream_, posts_;
    std::string cookie_;
};

// Frames the camera made (delivered or dropped by its ring) per second since it was in `before`
// at `t0`.
double camera_rate_since(const sim_dc1394_camera_state& before, std::chrono::steady_clock::time_point t0);

// Waits until the FMF file at `path` has not grown for 500 ms; its frame count then (0: none).
std::uint64_t settled_frame_count(const std::filesystem::path& path);

// Runs `measure(dir)` in a child process, with `dir` a new folder under /dev/shm named after
// `name`, removed at the end; the child's report, or none when it failed.
template <class Outcome, class Measure>
std::optional<Outcome> measure_in_child(const std::string& name, Measure measure) {
    std::string dir_template = "/dev/shm/orvale-" + name + "-XXXXXX";
    if (!::mkdtemp(dir_template.data())) return std::nullopt;
    const std::filesystem::path dir = dir_template;
    auto run = bench_support::fork_with_report<Outcome>([&](auto& report) { report(measure(dir)); });
    int status = 0;
    if (run.pid > 0) ::waitpid(run.pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return run.report;
}

}  // namespace orvale::bench
