#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "orvale/log.h"
#include "orvale_app/env_file.h"
#include "orvale_app/fatal_exit.h"
#include "orvale_app/fatal_task_end.h"
#include "orvale_app/run.h"
#include "orvale_app/stop_signals.h"

namespace orvale {

namespace {

// main's report: "Error: ...", the causes and the call stack on standard error in one write,
// then status 1. Worker threads may be running, so the process leaves without running static
// destructors under them; when one of them failed first, its report stands and this one is not
// written.
[[noreturn]] void report_and_exit(const Error& e) {
    const std::string report = display_chain(e);
    end_process_with_report([&] { std::fwrite(report.data(), 1, report.size(), stderr); });
}

// Frames are a megabyte or more each, allocated on one thread and freed on another, hundreds of
// times a second. By default glibc serves such blocks with mmap, or hands freed heap tops back to
// the system, so that every new frame faults its pages in again. A fixed mmap threshold above any
// frame and a trim threshold that keeps a few dozen frames' worth of free heap make the frames
// reuse memory that is already mapped.
//
// Under an address-space limit (RLIMIT_AS) the allocator's heaps are kept to two: each further
// one reserves 64 MiB of address space for a thread that allocates, which a few dozen threads
// turn into more than such a limit leaves for the frames.
void keep_heap_for_frames() {
    constexpr int kMmapThreshold = 32 * 1024 * 1024;
    constexpr int kTrimThreshold = 128 * 1024 * 1024;
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    rlimit address_space{};
    if (::getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY)
        ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace

int orvale_main(int argc, char** argv, image_tracker::RosStarter ros_starter, RunOptions options) {
    keep_heap_for_frames();
    // Whatever escapes a thread of the lower components (the camera's, the recorder's, the ROS
    // side's) ends the program with the same report as the program's own threads.
    install_escaped_exception_report();
    // Before any thread starts, so that every thread blocks the signals that one thread waits for.
    install_stop_signal_handling();
    // A write to a closed socket or pipe then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    EnvFileOutcome env = ec ? EnvFileOutcome{} : load_env_file(cwd);

    if (!log::init()) report_and_exit(from_logger_setup_error());
    log_env_file_outcome(env);

    std::vector<std::string> args(argv, argv + argc);
    auto parsed = parse_args(std::move(args));
    if (!parsed) report_and_exit(parsed.error());
    if (auto* exit = std::get_if<ParserExit>(&*parsed)) {
        std::fflush(stdout);
        return exit->status;
    }
    auto r = run(std::move(std::get<CliArgs>(*parsed)), std::move(ros_starter), std::move(options));
    if (!r) report_and_exit(r.error());
    return 0;
}

}  // namespace orvale
