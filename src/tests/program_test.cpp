// The whole program on the simulated camera: the real executable (or the same program with a
// test hook) with a private ROS master and the test coordinator, a real HTTP and event-stream
// client on loopback, and its exit paths.
#include <arpa/inet.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_test_client/client.h"
#include "image_tracker/tracking_config.h"
#include "orvale/unique_fd.h"
#include "orvale_app/server_state.h"
#include "ros_fixture/ros_fixture.h"
#include "temp_dir/temp_dir.h"
#include "throttled_disk/throttled_disk.h"

namespace orvale {
namespace {

using namespace std::chrono_literals;
using HttpConnection = http_test_client::Connection;
using nlohmann::json;
using Env = std::map<std::string, std::string>;

// One run of a program: its output collected as it comes, killed when the object goes.
class Program {
public:
    Program(const std::string& path, std::vector<std::string> args, const Env& extra_env) {
        Env env = {{"PATH", "/usr/bin:/bin"},          {"HOME", dir_.path().native()},
                   {"LD_PRELOAD", ORVALE_SIM_LIBRARY}, {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                   {"ORVALE_SIM_SIZE", "320x240"},     {"ORVALE_SIM_FPS", "50"},
                   {"DISABLE_VERSION_CHECK", "1"}};
        if (const char* tsan = std::getenv("TSAN_OPTIONS")) env["TSAN_OPTIONS"] = tsan;
        for (const auto& [k, v] : extra_env) env[k] = v;
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env)
            if (v != "<unset>") env_text.push_back(k + "=" + v);
        args.insert(args.begin(), path);
        Pipe out = make_pipe(), err = make_pipe();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out.write.get(), 1);
        posix_spawn_file_actions_adddup2(&fa, err.write.get(), 2);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The stop signals as a program started from a terminal has them, whatever this test
        // inherited (a background job ignores SIGINT, nohup SIGHUP).
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), envp.data()), 0);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        // Only the child writes: the reader sees the end of its output once the child is gone.
        out.write.reset();
        err.write.reset();
        start_ = std::chrono::steady_clock::now();
        reader_ = std::thread([this, o = std::move(out.read), e = std::move(err.read)]() mutable {
            read_output(std::move(o), std::move(e));
        });
    }
    ~Program() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            wait_exit(10s);
        }
        if (reader_.joinable()) reader_.join();
    }

    // The exit status, or -1 when it did not end in time.
    int wait_exit(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                if (reader_.joinable()) reader_.join();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    // Waits until standard output or standard error holds `text`.
    bool wait_for(const std::string& text, bool on_stderr, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if ((on_stderr ? err() : out()).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string out() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() {
        std::lock_guard lock(mutex_);
        return err_;
    }
    std::chrono::steady_clock::time_point started() const { return start_; }
    pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(pid_, sig); }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    struct Pipe {
        orvale::UniqueFd read, write;
    };
    static Pipe make_pipe() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        return {orvale::UniqueFd(fds[0]), orvale::UniqueFd(fds[1])};
    }
    // What one round of reading takes from both pipes is stored under one lock: a line the
    // program wrote to standard error before a line on standard output is never missing from
    // err() once out() shows the later one.
    void read_output(orvale::UniqueFd o, orvale::UniqueFd e) {
        orvale::UniqueFd* ends[2] = {&o, &e};
        pollfd fds[2] = {{o.get(), POLLIN, 0}, {e.get(), POLLIN, 0}};
        int open = 2;
        std::string got[2];
        char buf[65536];
        while (open > 0) {
            if (::poll(fds, 2, 200) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    ends[i]->reset();
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                got[i].append(buf, static_cast<std::size_t>(n));
            }
            std::lock_guard lock(mutex_);
            out_ += got[0];
            err_ += got[1];
            got[0].clear();
            got[1].clear();
        }
    }

    temp_dir::TempDir dir_{"orvale-e2e-"};  // removed last, after the reader has ended
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string out_, err_;
    bool exited_ = false;
    std::chrono::steady_clock::time_point start_;
};

// ---- Exit paths of the real executable ----

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string stdout_text;  // exact; "*" for anything
    std::string stderr_text;  // exact; a leading "~" means "contains"
};

class ExitPaths : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitPaths, EndWithTheirTextAndStatus) {
    const ExitCase& c = GetParam();
    Program p(ORVALE_PROGRAM, c.args, c.env);
    EXPECT_EQ(p.wait_exit(60s), c.status);
    if (c.stdout_text != "*") {
        EXPECT_EQ(p.out(), c.stdout_text);
    }
    if (!c.stderr_text.empty() && c.stderr_text[0] == '~') {
        EXPECT_NE(p.err().find(c.stderr_text.substr(1)), std::string::npos) << p.err();
    } else {
        EXPECT_EQ(p.err(), c.stderr_text);
    }
}

const std::string kDefaultRefusal =
    "Error: OrvaleError: the default signing secret is refused on a non-loopback interface: pass "
    "--jwt-secret or "
    "set JWT_SECRET\n";
const std::string kEmptyRefusal =
    "Error: OrvaleError: an empty signing secret is refused on a non-loopback interface: pass --jwt-secret "
    "or set "
    "JWT_SECRET\n";

INSTANTIATE_TEST_SUITE_P(
    Program, ExitPaths,
    ::testing::Values(
        ExitCase{"NoCamera",
                 {},
                 {{"ORVALE_SIM_CAMERAS", "0"}, {"ORVALE_LOG", "off"}},
                 1,
                 "",
                 "Error: No cameras found.\n"},
        ExitCase{"NoCameraWithBacktraceOff",
                 {},
                 {{"ORVALE_SIM_CAMERAS", "0"}, {"ORVALE_BACKTRACE", "0"}, {"ORVALE_LOG", "off"}},
                 1,
                 "",
                 "Error: No cameras found.\n"},
        ExitCase{"NoCameraWithBacktraceOn",
                 {},
                 {{"ORVALE_SIM_CAMERAS", "0"}, {"ORVALE_BACKTRACE", "1"}},
                 1,
                 "",
                 "~Error: No cameras found.\nstack backtrace:\n"},
        ExitCase{"NoCameraBacktraceNamesTheProgramsFunctions",
                 {},
                 {{"ORVALE_SIM_CAMERAS", "0"}, {"ORVALE_BACKTRACE", "1"}},
                 1,
                 "",
                 "~ - main\n"},
        ExitCase{"NoCameraWithBacktraceEmpty",
                 {},
                 {{"ORVALE_SIM_CAMERAS", "0"}, {"ORVALE_BACKTRACE", ""}},
                 1,
                 "",
                 "~Error: No cameras found.\nstack backtrace:\n"},
        ExitCase{"WrongCameraName", {"--camera-name", "Nope-42"}, {}, 1, "", "~Nope-42"},
        ExitCase{
            "DefaultSecretOnAnyAddress", {"--http-server-addr", "0.0.0.0:3440"}, {}, 1, "", kDefaultRefusal},
        ExitCase{"EmptySecretOnAnyAddress",
                 {"--http-server-addr", "0.0.0.0:3440"},
                 {{"JWT_SECRET", ""}},
                 1,
                 "",
                 kEmptyRefusal},
        ExitCase{"BadDelay",
                 {"--ros-tracking-start-delay", "-1"},
                 {},
                 1,
                 "",
                 "Error: getting ros_tracking_start_delay: invalid digit found in string\n"},
        ExitCase{
            "BadBinningFactor",
            {},
            {{"QUILLON_BIN_PIXELS", "x"}},
            1,
            "",
            "~ERRO orvale app_error.cpp:14: error: could not parse to bins: invalid digit found in string\n"},
        ExitCase{"UsageError", {"--no-such-option"}, {}, 1, "", "~--no-such-option"},
        ExitCase{"Conflict", {"--browser", "--no-browser"}, {}, 1, "", "~--browser"}),
    [](const ::testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

TEST(ProgramInfo, HelpAndVersion) {
    {
        Program p(ORVALE_PROGRAM, {"--version"}, {});
        EXPECT_EQ(p.wait_exit(30s), 0);
        EXPECT_TRUE(std::regex_match(
            p.out(), std::regex("pelnix2-dc1394 0\\.1\\.9\\+[0-9a-f]{40} \\(with dc1394\\)\n")))
            << p.out();
    }
    {
        Program p(ORVALE_PROGRAM, {"--help"}, {});
        EXPECT_EQ(p.wait_exit(30s), 0);
        const std::string out = p.out();
        for (const char* text :
             {"--jwt-secret", "<JWT_SECRET>", "--no-browser", "Prevent auto-opening of browser",
              "--fmf_filename_template", "movie%Y%m%d_%H%M%S.fmf", "--http-server-addr",
              "The port to open the HTTP server.", "127.0.0.1:3440", "--csv-save-dir", "~/DATA",
              "--camera-name", "--ros-tracking-start-delay",
              "Delay (in seconds) prior to switching tracking on.", "--feature-window-size",
              "The half length of side of window around detected feature"}) {
            EXPECT_NE(out.find(text), std::string::npos) << text;
        }
        EXPECT_EQ(out.find(ORVALE_DEFAULT_JWT_SECRET), std::string::npos)
            << "the default secret is never printed";
    }
}

// ---- The running program ----

// One page of the program: its event stream, and a second connection for its callbacks.
class Page {
public:
    explicit Page(std::uint16_t port) : stream_(port, 10s), posts_(port, 10s) {
        EXPECT_TRUE(stream_.send_request("GET", "/orvale-events", {"Accept: text/event-stream"}));
        auto head = stream_.read_head();
        EXPECT_TRUE(head.status == 200);
        cookie_ = http_test_client::cookie_value(head, "orvale-client").value_or("");
    }
    std::optional<std::string> next_event() { return stream_.next_event(); }
    // The next event of either kind; none on time-out.
    std::optional<json> next_json() {
        auto e = stream_.next_event();
        if (!e) return std::nullopt;
        return json::parse(*e);
    }
    std::optional<json> next_frame() {
        for (;;) {
            auto j = next_json();
            if (!j || !j->contains("frontdesk")) return j;
        }
    }
    // Waits for a state event that `pred` accepts.
    template <class Pred>
    std::optional<json> state_where(Pred pred, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto j = next_json();
            if (j && j->contains("frontdesk") && pred((*j)["frontdesk"])) return j;
        }
        return std::nullopt;
    }
    void post(const std::string& name, const json& args) {
        json body = {{"name", name}, {"args", args}};
        ASSERT_TRUE(posts_.send_request(
            "POST", "/callback", {"Cookie: orvale-client=" + cookie_, "Content-Type: application/json"},
            body.dump()));
        auto res = posts_.read_response();
        ASSERT_TRUE(res.status == 200);
    }
    void ack(const json& frame) {
        post("firehose_callback",
             {{"ck", frame["ck"]}, {"fno", frame["fno"]}, {"ts", frame["ts"]}, {"name", frame["name"]}});
    }
    void set_timeout(std::chrono::milliseconds t) { stream_.set_timeout(t); }

private:
    HttpConnection stream_, posts_;
    std::string cookie_;
};

// A realtime datagram's frame number and first point, read from its bytes.
struct Datagram {
    std::int32_t frame_number = 0;
    std::int32_t n_points = 0;
    double x = 0, y = 0;  // the first point
};

std::optional<Datagram> decode_datagram(const std::string& hex) {
    std::vector<unsigned char> buf;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        buf.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    if (buf.size() < 58) return std::nullopt;
    Datagram d;
    std::memcpy(&d.frame_number, buf.data() + 46, 4);
    std::memcpy(&d.n_points, buf.data() + 50, 4);
    if (d.n_points > 0 && buf.size() >= 58 + 16) {
        std::memcpy(&d.x, buf.data() + 58, 8);
        std::memcpy(&d.y, buf.data() + 66, 8);
    }
    return d;
}

// The program's ROS peers: a private master and the test coordinator, whose realtime
// destination records the datagrams it receives.
struct RosPeers {
    ros_fixture::RosMaster master;
    ros_fixture::TestCoordinator coordinator{master};

    // The decoded datagrams after the first `skip` records of that kind.
    std::vector<Datagram> datagrams(std::size_t skip = 0) const {
        std::vector<Datagram> out;
        const auto records = coordinator.datagrams();
        for (std::size_t i = skip; i < records.size(); ++i) {
            if (auto d = decode_datagram(records[i]["hex"].get<std::string>())) out.push_back(*d);
        }
        return out;
    }
};

// The program (the executable unless another is named) with its ROS peers, serving on a free
// port, as a ROS node of its own name.
struct Running {
    Running(std::vector<std::string> args, Env env, const char* path = ORVALE_PROGRAM)
        : port(http_test_client::free_port()) {
        args.insert(args.end(), {"--http-server-addr", "127.0.0.1:" + std::to_string(port),
                                 "__name:=" + ros_fixture::own_node_name()});
        for (const auto& [k, v] : ros.master.env()) env[k] = v;
        program = std::make_unique<Program>(path, std::move(args), env);
        ready =
            program->wait_for("listening at http://127.0.0.1:" + std::to_string(port) + "/\n", false, 90s);
        EXPECT_TRUE(ready) << program->err();
    }
    RosPeers ros;
    std::uint16_t port;
    std::unique_ptr<Program> program;
    bool ready = false;
};

ServerState expected_initial_state() {
    ServerState s;
    s.format_str = "movie%Y%m%d_%H%M%S.fmf";
    s.camera_name = "Orvale-1";
    s.recording_framerate = FrameRate::Fps20;
    s.gain = RangedValue{"gain", "dB", 0, 0, 48};
    s.exposure_time = RangedValue{"exposure time", "\u03bcsec", 100, 1, 4095};
    s.trigger_selector = grabline::TriggerSelector::FrameStart;
    s.image_width = 320;
    s.image_height = 240;
    s.last_set_exp_config.buf = image_tracker::tracking_config_to_yaml(image_tracker::TrackingConfig{});
    s.actual_exp_config_yaml = s.last_set_exp_config.buf;
    return s;
}

TEST(RunningProgram, FirstStateEventByteForByteAndFramesPacedByAcknowledgements) {
    // A low frame rate keeps the first frame-rate measurement (after 100 frames) away.
    Running r({"--ros-tracking-start-delay", "1000"}, {{"ORVALE_SIM_FPS", "5"}});
    ASSERT_TRUE(r.ready);
    EXPECT_EQ(r.program->out(), "listening at http://127.0.0.1:" + std::to_string(r.port) + "/\n");
    // The record follows the printed address; under load it may reach the pipe a little later.
    EXPECT_TRUE(r.program->wait_for("  running forever", true, 10s)) << r.program->err();
    Page page(r.port);
    EXPECT_EQ(page.next_event(), serialize_server_state(expected_initial_state()));

    auto first = page.next_frame();
    ASSERT_TRUE(first) << r.program->err();
    EXPECT_TRUE((*first)["points"].empty() || (*first)["points"].is_null() || (*first)["points"].size() == 0);
    // Without an acknowledgement no further frame comes, although the camera goes on.
    page.set_timeout(1500ms);
    EXPECT_FALSE(page.next_frame()) << "a frame came without an acknowledgement";
    page.set_timeout(10s);
    page.ack(*first);
    auto second = page.next_frame();
    ASSERT_TRUE(second);
    EXPECT_GT((*second)["fno"].get<std::uint64_t>(), (*first)["fno"].get<std::uint64_t>());
}

// A frame the simulated camera made, as its frame log (ORVALE_SIM_FRAME_LOG) records it in 24
// bytes: three native 64-bit numbers, the camera's guid, the frame's index among the frames its
// capture delivered (all ones for a frame its full ring dropped) and the frame's time in
// microseconds.
struct CameraFrame {
    std::uint64_t index = 0, us = 0;
    bool dropped() const { return index == ~std::uint64_t{0}; }
    bool operator==(const CameraFrame&) const = default;
    friend void PrintTo(const CameraFrame& f, std::ostream* os) {
        *os << "{index " << f.index << ", " << f.us << " us}";
    }
};

// The records of the camera's frame log from the one in which offset `from` falls up to offset
// `to` (the end of the file by default), read while the camera may still be appending to it: a
// record that `to` or the end of what was read cuts short is left out.
std::vector<CameraFrame> camera_frames(const std::filesystem::path& frame_log, std::uintmax_t from = 0,
                                       std::uintmax_t to = std::numeric_limits<std::uintmax_t>::max()) {
    constexpr std::uintmax_t kRecord = 24;
    std::ifstream in(frame_log, std::ios::binary);
    std::uintmax_t at = from - from % kRecord;
    in.seekg(static_cast<std::streamoff>(at));
    std::vector<CameraFrame> frames;
    char record[kRecord];
    for (; at + kRecord <= to && in.read(record, sizeof record); at += kRecord) {
        CameraFrame f;
        std::memcpy(&f.index, record + 8, 8);
        std::memcpy(&f.us, record + 16, 8);
        frames.push_back(f);
    }
    return frames;
}

TEST(CameraFrameLog, OnlyTheWholeRecordsBetweenTheOffsetsAreRead) {
    temp_dir::TempDir dir("orvale-frame-log-");
    const auto log = dir.path() / "frames.bin";
    const std::uint64_t records[][3] = {{7, 0, 1000}, {7, ~std::uint64_t{0}, 2000}, {7, 1, 3000}};
    {
        std::ofstream out(log, std::ios::binary);
        out.write(reinterpret_cast<const char*>(records), sizeof records);
        out.write(reinterpret_cast<const char*>(records[0]), 13);  // a record still being written
    }
    const CameraFrame first{0, 1000}, dropped{~std::uint64_t{0}, 2000}, third{1, 3000};
    struct Case {
        const char* name;
        std::uintmax_t from, to;
        std::vector<CameraFrame> frames;
    };
    const Case cases[] = {
        {"the whole log, the cut record left out",
         0,
         std::numeric_limits<std::uintmax_t>::max(),
         {first, dropped, third}},
        {"from inside a record: that record on",
         30,
         std::numeric_limits<std::uintmax_t>::max(),
         {dropped, third}},
        {"up to an offset inside a record: that record left out", 0, 60, {first, dropped}},
        {"up to the end of a record", 24, 72, {dropped, third}},
        {"an empty range", 48, 48, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(camera_frames(log, c.from, c.to), c.frames);
    }
    EXPECT_TRUE(dropped.dropped());
    EXPECT_FALSE(third.dropped());
}

// Whether the simulated camera made and delivered every frame of its rate between two offsets of
// its frame log: none dropped by its full ring, and no two delivered more than `most_apart_us`
// apart, which a camera that skipped ticks (held up past its catch-up of 8 frames) leaves.
bool camera_kept_its_rate(const std::filesystem::path& frame_log, std::uintmax_t from, std::uintmax_t to,
                          std::uint64_t most_apart_us) {
    std::optional<std::uint64_t> last;
    for (const CameraFrame& f : camera_frames(frame_log, from, to)) {
        if (f.dropped() || (last && f.us - *last > most_apart_us)) return false;
        last = f.us;
    }
    return true;
}

// The rate counts the frames that the program took over its own clock, so frames that a machine
// too busy to run the camera or the program's frame-taking thread lost count too: beside busy
// loops and a disk that another process writes, a window of 100 frames measured 87 of 100
// frames/s (and one at 50 frames/s 41). Only a measurement over frames that the camera made and
// delivered at its rate shows the program's rate; one over frames it lost, as its frame log
// shows, is passed over for the next. A rate of another clock, another stage or an old window
// stays outside the bound.
TEST(RunningProgram, MeasuredFrameRateFollowsTheCamera) {
    temp_dir::TempDir logs("orvale-fps-");
    const auto frame_log = logs.path() / "frames.bin";
    Running r({"--ros-tracking-start-delay", "1000"},
              {{"ORVALE_SIM_FPS", "100"}, {"ORVALE_SIM_FRAME_LOG", frame_log.native()}});
    ASSERT_TRUE(r.ready);
    Page page(r.port);
    // The first measurement may include the burst with which the camera catches up after the
    // frame thread's start-up (the ROS side's set-up holds it); later ones follow the camera.
    auto first = page.state_where([](const json& st) { return st["measured_fps"].get<double>() > 0; }, 30s);
    ASSERT_TRUE(first);
    double last_fps = (*first)["frontdesk"]["measured_fps"].get<double>();
    // Each window starts with the frame that closed the one before, which the camera delivered
    // before that measurement reached the page: the last second of the log then holds it.
    constexpr std::uintmax_t kSecondOfRecords = 100 * 24;
    std::uintmax_t window_from = std::filesystem::file_size(frame_log);
    window_from -= std::min(window_from, kSecondOfRecords);
    for (int measurements = 1;; ++measurements) {
        auto later = page.state_where(
            [last_fps](const json& st) { return st["measured_fps"].get<double>() != last_fps; }, 30s);
        ASSERT_TRUE(later);
        const std::uintmax_t window_to = std::filesystem::file_size(frame_log);
        last_fps = (*later)["frontdesk"]["measured_fps"].get<double>();
        if (camera_kept_its_rate(frame_log, window_from, window_to, 90'000)) {
            EXPECT_NEAR(last_fps, 100.0, 20.0);
            break;
        }
        ASSERT_LT(measurements, 10) << "the camera lost frames in every window (precondition)";
        window_from = window_to - std::min(window_to, kSecondOfRecords);
    }
}

// A camera that starts slow (its exposure of 50 ms bounds it to 20 frames/s) and runs at
// 100 frames/s once the page sets a short exposure: the recording queue, sized at start for
// 2 s at 20 frames/s, is planned again for 2 s at the camera's new rate, and the log says so.
TEST(RunningProgram, TheRecordingQueueFollowsARiseOfTheCamerasRate) {
    Running r({"--ros-tracking-start-delay", "1000"}, {{"ORVALE_SIM_SIZE", "640x480"},
                                                       {"ORVALE_SIM_FPS", "100"},
                                                       {"ORVALE_SIM_SHUTTER", "50000"},
                                                       {"ORVALE_LOG", "info"}});
    ASSERT_TRUE(r.ready);
    std::smatch m;
    const std::string start_log = r.program->err();
    ASSERT_TRUE(std::regex_search(start_log, m,
                                  std::regex("the recording queue holds (\\d+) frames \\(([0-9.]+) s at "
                                             "(\\d+) frames/s\\); bounded by the recording queue's length")))
        << start_log;
    const std::string start_queue = m[1];
    // 20 frames/s; a start on a busy machine may measure a little more or less.
    const int start_rate = std::stoi(m[3]);
    EXPECT_LT(start_rate, 40) << "the exposure did not bound the camera's rate at start";
    // Two seconds of frames, rounded up to a whole frame: at a measured 18.52 frames/s the queue
    // holds 38 frames, 2.05 s, shown as "2.1 s".
    const double start_seconds = std::stod(m[2]);
    EXPECT_GE(start_seconds, 2.0) << start_log;
    EXPECT_LE(start_seconds, 2.0 + 1.0 / std::max(start_rate - 0.5, 1.0) + 0.05) << start_log;

    Page page(r.port);
    page.post("to_camera", {{"SetExposureTime", 1000}});
    // Each re-plan's line; a window of frames that straddles the change may settle an
    // intermediate rate first, and the camera's own rate follows.
    const std::regex line(
        "recording queue: now (\\d+) frames \\(([0-9.]+) s at the camera's (\\d+) frames/s\\), was (\\d+) "
        "frames; bounded by the recording queue's length \\(2 s of frames, at most 1000 frames and 1 "
        "GiB\\)\n");
    struct Replan {
        int now, rate, was;
        std::string seconds;
    };
    std::vector<Replan> replans;
    const auto limit = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < limit && (replans.empty() || replans.back().rate < 90)) {
        std::this_thread::sleep_for(100ms);
        replans.clear();
        const std::string err = r.program->err();
        for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
            replans.push_back({std::stoi((*it)[1]), std::stoi((*it)[3]), std::stoi((*it)[4]), (*it)[2]});
    }
    ASSERT_FALSE(replans.empty()) << r.program->err();
    EXPECT_EQ(std::to_string(replans.front().was), start_queue);
    for (std::size_t i = 1; i < replans.size(); ++i) EXPECT_EQ(replans[i].was, replans[i - 1].now);
    const Replan& last = replans.back();
    EXPECT_NEAR(last.rate, 100, 10) << r.program->err();
    EXPECT_EQ(last.seconds, "2.0");
    // The queue's length in seconds at the camera's 100 frames/s.
    EXPECT_GE(last.now / 100.0, 1.9) << r.program->err();
    EXPECT_EQ(r.program->wait_exit(1s), -1) << r.program->err();
}

TEST(RunningProgram, TrackingSwitchesOnAfterItsDelayAndNeverForTheLargestOne) {
    struct Case {
        const char* delay;
        std::chrono::seconds at_least;
        bool switches_on;
    };
    for (const Case& c :
         {Case{"0", 0s, true}, Case{"2", 2s, true}, Case{"18446744073709551615", 0s, false}}) {
        SCOPED_TRACE(c.delay);
        Running r({"--ros-tracking-start-delay", c.delay}, {});
        ASSERT_TRUE(r.ready);
        Page page(r.port);
        auto on = page.state_where([](const json& st) { return st["is_tracking"].get<bool>(); },
                                   c.switches_on ? 30s : 4s);
        EXPECT_EQ(on.has_value(), c.switches_on);
        if (on) {
            EXPECT_GE(std::chrono::steady_clock::now() - r.program->started(), c.at_least);
        }
    }
}

TEST(RunningProgram, DatagramsOfTheMovingSpotsAtTheCoordinatorAndBackgroundReset) {
    Running r({}, {});
    ASSERT_TRUE(r.ready);
    std::vector<Datagram> before;
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         before.size() < 60 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
        before = r.ros.datagrams();
    }
    ASSERT_GE(before.size(), 60u) << r.program->err() << r.ros.coordinator.log_tail();
    std::size_t with_points = 0, moved = 0;
    for (std::size_t i = 1; i < before.size(); ++i) {
        with_points += before[i].n_points > 0;
        moved += before[i].n_points > 0 && before[i - 1].n_points > 0 &&
                 (before[i].x != before[i - 1].x || before[i].y != before[i - 1].y);
    }
    EXPECT_GT(with_points, before.size() / 2);
    EXPECT_GT(moved, 0u) << "the spots move";

    // After a reset the tracker gathers a new background for 20 frames before it sends again.
    Page page(r.port);
    const std::size_t seen = r.ros.datagrams().size();
    page.post("reset_background", nullptr);
    bool gap = false;
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         !gap && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
        // The pause may begin right after the last datagram seen before the reset.
        const auto after = r.ros.datagrams(seen > 0 ? seen - 1 : 0);
        for (std::size_t i = 1; i < after.size() && !gap; ++i)
            gap = after[i].frame_number - after[i - 1].frame_number >= 19;
    }
    EXPECT_TRUE(gap) << "no pause while the background was gathered again";
}

TEST(RunningProgram, OverloadedLiveViewDropsPreviewFramesAndKeepsRunning) {
    // The live view is held back for 8 s while the camera delivers 200 frames a second: the frame
    // channel (500 frames) fills, and later previews are dropped, counted and reported.
    Running r({}, {{"ORVALE_SIM_FPS", "200"}, {"ORVALE_TEST_STALL_LIVE_VIEW", "8"}}, ORVALE_TEST_PROGRAM);
    ASSERT_TRUE(r.ready);
    EXPECT_TRUE(r.program->wait_for("preview frames (live view behind) since the last report", true, 60s))
        << r.program->err();
    // Tracking went on meanwhile, and the live view serves again once it catches up.
    Page page(r.port);
    auto tracked = page.state_where([](const json& st) { return st["is_tracking"].get<bool>(); }, 30s);
    EXPECT_TRUE(tracked);
    auto frame = page.next_frame();
    EXPECT_TRUE(frame) << r.program->err();
    EXPECT_EQ(r.program->wait_exit(1s), -1) << "the program ended";
}

TEST(RunningProgram, RecordingOffShowsAtOnceWhileTheFrameThreadIsBehind) {
    // The frame thread is held up while recording, so that the stop waits behind queued frames:
    // the page still sees the recording end with the switch.
    temp_dir::TempDir control("orvale-stall-");
    const std::filesystem::path stall_file = control.path() / "stall";
    Running r({}, {{"ORVALE_TEST_STALL_FRAME_FILE", stall_file.native()}}, ORVALE_TEST_PROGRAM);
    ASSERT_TRUE(r.ready);
    Page page(r.port);
    page.post("to_camera", {{"SetIsRecording", true}});
    ASSERT_TRUE(page.state_where([](const json& s) { return !s["recording_filename"].is_null(); }, 30s))
        << r.program->err();

    // A minute's stall: the page's answer, which comes in well under a second, stays far from
    // it however busy the machine is.
    { std::ofstream(stall_file) << "60\n"; }
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::filesystem::exists(stall_file) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(std::filesystem::exists(stall_file)) << "the frame thread never stalled";

    const auto t0 = std::chrono::steady_clock::now();
    page.post("to_camera", {{"SetIsRecording", false}});
    auto off = page.state_where([](const json& s) { return !s["is_recording"].get<bool>(); }, 45s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(off) << "the switch did not go off while the frame thread was held up";
    EXPECT_TRUE((*off)["frontdesk"]["recording_filename"].is_null())
        << "the switch went off while the page still named the file: " << off->dump();
    // The frame thread is still held up for most of its minute; the page must not wait for it.
    EXPECT_LT(took, 30s);
    EXPECT_EQ(r.program->wait_exit(1s), -1) << "the program ended";
}

// The recording's file: its header's frame count and the whole frames that follow the header.
struct FmfCounts {
    std::uint64_t count = 0, whole = 0;
    std::uint64_t torn_bytes = 0;  // after the last whole frame
};
FmfCounts fmf_counts(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::uint32_t len = 0;
    std::memcpy(&len, head.data() + 4, 4);
    std::uint64_t chunk = 0, count = 0;
    std::memcpy(&chunk, head.data() + 8 + len + 12, 8);
    std::memcpy(&count, head.data() + 8 + len + 20, 8);
    const auto frames_bytes = std::filesystem::file_size(path) - (8 + len + 28);
    return {count, chunk ? frames_bytes / chunk : 0, chunk ? frames_bytes % chunk : frames_bytes};
}

// What a stop that finishes the recording leaves: every frame the writer had written when the
// signal was sent, still whole in the file (more may follow, written before the stop reached the
// writer), the header's count naming exactly the whole frames, and nothing torn after them.
::testing::AssertionResult keeps_the_frames_written_before_the_stop(std::uint64_t written_at_signal,
                                                                    const FmfCounts& c) {
    if (c.whole < written_at_signal)
        return ::testing::AssertionFailure() << c.whole << " whole frames in the file, " << written_at_signal
                                             << " written before the signal";
    if (c.count != c.whole)
        return ::testing::AssertionFailure()
               << "the header counts " << c.count << " frames, the file holds " << c.whole << " whole";
    if (c.torn_bytes != 0)
        return ::testing::AssertionFailure() << c.torn_bytes << " bytes of a torn frame after the whole ones";
    return ::testing::AssertionSuccess();
}

TEST(StopCheck, AFileThatLostFramesWrittenBeforeTheSignalFails) {
    struct Case {
        const char* name;
        std::uint64_t written_at_signal;
        FmfCounts file;
        const char* failure;  // nullptr: the file passes
    };
    const Case cases[] = {
        {"every written frame kept", 40, {40, 40, 0}, nullptr},
        {"frames written after the signal too", 40, {45, 45, 0}, nullptr},
        {"written frames cut by the stop",
         40,
         {4, 4, 0},
         "4 whole frames in the file, 40 written before the signal"},
        {"a count beyond the whole frames",
         40,
         {41, 40, 0},
         "the header counts 41 frames, the file holds 40 whole"},
        {"a torn frame after them", 40, {40, 40, 100}, "100 bytes of a torn frame after the whole ones"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = keeps_the_frames_written_before_the_stop(c.written_at_signal, c.file);
        EXPECT_EQ(static_cast<bool>(result), c.failure == nullptr);
        if (c.failure) {
            EXPECT_STREQ(result.message(), c.failure);
        }
    }
}

// The frames the simulated camera dropped because its ring was full after the first `skip`
// bytes of its frame log, as the milliseconds after the first frame there at which it made them.
std::vector<std::uint64_t> camera_ring_drops(const std::filesystem::path& frame_log, std::uintmax_t skip) {
    const std::vector<CameraFrame> frames = camera_frames(frame_log, skip);
    std::vector<std::uint64_t> dropped;
    for (const CameraFrame& f : frames)
        if (f.dropped()) dropped.push_back((f.us - frames.front().us) / 1000);
    return dropped;
}

// The camera's latest frame number: the index of the last frame its log records as delivered.
std::optional<std::uint64_t> latest_camera_frame(const std::filesystem::path& frame_log) {
    const std::vector<CameraFrame> frames = camera_frames(frame_log);
    const auto latest =
        std::find_if(frames.rbegin(), frames.rend(), [](const CameraFrame& f) { return !f.dropped(); });
    if (latest == frames.rend()) return std::nullopt;
    return latest->index;
}

// The recording as the test program sees it (ORVALE_TEST_RECORDING_BACKLOG_FILE), read while it
// runs: the frames written, how far the writer is behind the frame thread, and how fast each
// went, for the tests that need the writer behind and say so when it is not.
class BacklogWatch {
public:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        std::uint64_t written = 0, behind = 0;
    };

    explicit BacklogWatch(std::filesystem::path path) : path_(std::move(path)) {}

    // The latest sample, once the writer has written a frame.
    std::optional<Sample> read() {
        std::ifstream in(path_);
        Sample s{std::chrono::steady_clock::now()};
        if (!(in >> s.written >> s.behind)) return last_;
        if (!first_) first_ = s;
        most_behind_ = std::max(most_behind_, s.behind);
        last_ = s;
        return s;
    }

    // What was seen, for a failure message: the frames written, the most frames the writer was
    // behind, and the rates at which the frame thread took frames and the writer wrote them.
    std::string describe() const {
        if (!last_) return "the writer wrote no frame";
        std::string out = std::to_string(last_->written) + " frames written, the writer " +
                          std::to_string(most_behind_) + " frames behind at most";
        const double seconds = std::chrono::duration<double>(last_->at - first_->at).count();
        if (seconds > 0.5) {
            const auto rate = [seconds](std::uint64_t from, std::uint64_t to) {
                return std::to_string(static_cast<int>(static_cast<double>(to - from) / seconds));
            };
            out += "; the frame thread took " +
                   rate(first_->written + first_->behind, last_->written + last_->behind) +
                   " frames/s, the writer wrote " + rate(first_->written, last_->written) + " frames/s";
        }
        return out;
    }

    std::uint64_t most_behind() const { return most_behind_; }

private:
    std::filesystem::path path_;
    std::optional<Sample> first_, last_;
    std::uint64_t most_behind_ = 0;
};

// The recording queue's length in frames, as the program says at start (at level info).
std::optional<std::uint64_t> recording_queue_frames(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("the recording queue holds (\\d+) frames")))
        return std::nullopt;
    return std::stoull(m[1]);
}

// ---- Memory limits ----

// Under a tight address-space or data-size limit the program starts, keeps the frame storage that
// half of the limit's room allows and says so at start, with the recording queue shortened to
// match; it serves, records and goes on. Nothing ends it with the runtime's abort.
TEST(MemoryLimits, TheProgramKeepsWhatItsLimitAllowsSaysSoAndServes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer reserves more address space than these limits allow";
#endif
    struct Case {
        const char* limit;
        const char* fps;
        const char* bound;
    };
    // Each limit leaves room for fewer than 100 frames, so that it binds at any rate the start
    // measures above about 16 frames/s: beside busy loops the start has measured as little as 70
    // of a 500 frames/s camera, at which a looser limit left the queue's own length the bound.
    // The camera runs slowly enough that the short queue such a limit leaves still holds a third
    // of a second or more: at 500 frames/s its 20 frames were 40 ms, and a busy two-core machine
    // paused the writer longer than that, which rightly ends a recording.
    const Case cases[] = {
        {"--as=500000000", "100", "the address-space limit \\(RLIMIT_AS\\)"},
        {"--as=470000000", "50", "the address-space limit \\(RLIMIT_AS\\)"},
        {"--data=360000000", "50", "the data-size limit \\(RLIMIT_DATA\\)"},
    };
    constexpr std::uint64_t kFrameBytes = 1280 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        Running r({c.limit, "--", ORVALE_PROGRAM},
                  {{"ORVALE_SIM_SIZE", "1280x1024"}, {"ORVALE_SIM_FPS", c.fps}, {"ORVALE_LOG", "info"}},
                  "/usr/bin/prlimit");
        ASSERT_TRUE(r.ready) << r.program->err();
        const std::string err = r.program->err();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            err, m,
            std::regex(
                std::string("frame storage: (\\d+) frames of 1310720 bytes \\(\\d+ MB\\) kept; the recording "
                            "queue holds (\\d+) frames \\([^)]*\\); bounded by ") +
                c.bound + ": half of the (\\d+) MB it leaves \\(made in [0-9.]+ s\\)\n")))
            << err;
        const std::uint64_t frames = std::stoull(m[1]), queue = std::stoull(m[2]),
                            room_mb = std::stoull(m[3]);
        // Half of the room, to the megabyte the log rounds it to.
        EXPECT_LE(frames * kFrameBytes, (room_mb * 1'000'000 + 500'000) / 2);
        EXPECT_GE((frames + 1) * kFrameBytes, (room_mb * 1'000'000 - 500'000) / 2);
        EXPECT_EQ(queue, std::max<std::uint64_t>(16, frames > 64 ? frames - 64 : 0));

        Page page(r.port);
        page.post("to_camera", {{"SetFormatStr", "limit.fmf"}});
        page.post("to_camera", {{"SetIsRecording", true}});
        // The page acknowledges every frame, as a live view does; frames keep coming for two
        // seconds of recording and two after it.
        std::optional<std::chrono::steady_clock::time_point> recording_since, stopped_at;
        std::size_t frames_recording = 0, frames_after = 0;
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < limit &&
               !(stopped_at && std::chrono::steady_clock::now() - *stopped_at > 2s)) {
            auto e = page.next_json();
            ASSERT_TRUE(e) << "the live view stopped: " << r.program->err();
            if (e->contains("frontdesk")) {
                if (!recording_since && (*e)["frontdesk"]["recording_filename"] == "limit.fmf")
                    recording_since = std::chrono::steady_clock::now();
                continue;
            }
            page.ack(*e);
            if (stopped_at) {
                ++frames_after;
            } else if (recording_since) {
                ++frames_recording;
                if (std::chrono::steady_clock::now() - *recording_since > 2s) {
                    page.post("to_camera", {{"SetIsRecording", false}});
                    stopped_at = std::chrono::steady_clock::now();
                }
            }
        }
        EXPECT_TRUE(recording_since) << r.program->err();
        EXPECT_GT(frames_recording, 0u);
        EXPECT_GT(frames_after, 0u);
        EXPECT_EQ(r.program->wait_exit(1s), -1) << r.program->err();
        EXPECT_EQ(r.program->err().find("terminate called"), std::string::npos) << r.program->err();
        EXPECT_EQ(r.program->err().find("error: "), std::string::npos) << r.program->err();
    }
}

// A value of /proc/<pid>/status ("VmRSS", "VmHWM"), in bytes; 0 when it cannot be read.
std::uint64_t status_bytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// A consumer held back for 8 s under a tight address-space limit (650 MB at 1280x1024 and 100
// frames/s): the frame thread (whose frames then wait for it) or the live view. The frames that
// would need storage beyond the program's plan are dropped, counted and logged; the program
// stays alive, its resident memory peak stays within what it had at idle (the plan's storage is
// all made then) and the plan's 64 frames of headroom, and it serves again once the consumer is
// back.
TEST(MemoryLimits, AHeldConsumerCostsFramesNeverMemoryOrTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer reserves more address space than this limit allows";
#endif
    temp_dir::TempDir control("orvale-held-");
    const std::filesystem::path stall_file = control.path() / "stall";
    struct Case {
        const char* name;
        Env env;
        const char* drops;
    };
    const Case cases[] = {
        {"frame thread",
         {{"ORVALE_TEST_STALL_FRAME_FILE", stall_file.native()}},
         "camera frames \\(frame storage all in use\\)"},
        {"live view", {{"ORVALE_TEST_STALL_LIVE_VIEW", "8"}}, "preview frames \\(live view behind\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env = c.env;
        env.insert({{"ORVALE_SIM_SIZE", "1280x1024"}, {"ORVALE_SIM_FPS", "100"}, {"ORVALE_LOG", "info"}});
        Running r({"--as=650000000", "--", ORVALE_TEST_PROGRAM}, env, "/usr/bin/prlimit");
        ASSERT_TRUE(r.ready) << r.program->err();
        const auto held_since = std::chrono::steady_clock::now();
        std::string err = r.program->err();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, std::regex("frame storage: (\\d+) frames of (\\d+) bytes")))
            << err;
        const std::uint64_t frame_bytes = std::stoull(m[2]);
        EXPECT_GT(std::stoull(m[1]), 64u);
        // The peak is counted from here on.
        { std::ofstream("/proc/" + std::to_string(r.program->pid()) + "/clear_refs") << "5"; }
        const std::uint64_t idle = status_bytes(r.program->pid(), "VmRSS");
        ASSERT_GT(idle, 0u);
        if (std::string(c.name) == "frame thread") {
            { std::ofstream(stall_file) << "8\n"; }
            const auto limit = std::chrono::steady_clock::now() + 30s;
            while (std::filesystem::exists(stall_file) && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(10ms);
            ASSERT_FALSE(std::filesystem::exists(stall_file)) << "the frame thread never stalled";
        }
        const std::regex dropped(std::string("dropped \\d+ ") + c.drops +
                                 " since the last report, \\d+ in all\n");
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!std::regex_search(err = r.program->err(), dropped) &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(std::regex_search(err, dropped)) << err;
        // Most of the hold has passed by now; the rest of it, and a little more.
        std::this_thread::sleep_until(held_since + 9s);
        const std::uint64_t peak = status_bytes(r.program->pid(), "VmHWM");
        EXPECT_GT(peak, 0u) << "the program ended: " << r.program->err();
        EXPECT_LE(peak, idle + 64 * frame_bytes)
            << "resident " << idle / 1'000'000 << " MB at idle, " << peak / 1'000'000 << " MB at its peak";

        Page page(r.port);
        EXPECT_TRUE(page.next_frame()) << "the live view does not serve again: " << r.program->err();
        EXPECT_EQ(r.program->wait_exit(1s), -1) << r.program->err();
        err = r.program->err();
        EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
        EXPECT_EQ(err.find("error: "), std::string::npos) << err;
        r.program->signal(SIGTERM);
        EXPECT_EQ(r.program->wait_exit(30s), 128 + SIGTERM) << r.program->err();
    }
}

// A disk slower than the camera (the test program caps the recording's writes at 20 MB/s while
// the camera makes 61 MB/s): the recording ends with its message once its queue is full, while
// the camera loses no frame and the live view keeps drawing throughout. Tracking stays off: in
// the sanitizer builds per-pixel tracking would make the frame thread, not the writer, the
// slowest stage, and the queue would never fill.
TEST(RunningProgram, ADiskSlowerThanTheCameraEndsTheRecordingOnly) {
    temp_dir::TempDir logs("orvale-slow-");
    const auto frame_log = logs.path() / "frames.bin";
    BacklogWatch backlog(logs.path() / "backlog");
    Running r({"--ros-tracking-start-delay", "3600"},
              {{"ORVALE_SIM_SIZE", "640x480"},
               {"ORVALE_SIM_FPS", "200"},
               {"ORVALE_SIM_FRAME_LOG", frame_log.native()},
               {"ORVALE_TEST_RECORDING_WRITE_RATE", "20000000"},
               {"ORVALE_TEST_RECORDING_BACKLOG_FILE", (logs.path() / "backlog").native()},
               {"ORVALE_LOG", "info"}},
              ORVALE_TEST_PROGRAM);
    ASSERT_TRUE(r.ready);
    Page page(r.port);
    page.post("to_camera", {{"SetFormatStr", "slow.fmf"}});
    page.post("to_camera", {{"SetIsRecording", true}});
    // The page acknowledges every frame it gets, as a live view does; it must keep getting them
    // while the writer is behind, and after the recording has ended.
    std::size_t frames_while_recording = 0, frames_after = 0;
    bool started = false, ended = false;
    std::uintmax_t log_at_start = 0;  // frames the camera made before the recording
    std::int64_t behind_max = 0;      // frames between the camera and the live view
    const auto limit = std::chrono::steady_clock::now() + 60s;
    page.set_timeout(2s);
    while (std::chrono::steady_clock::now() < limit && frames_after < 20) {
        auto e = page.next_json();
        ASSERT_TRUE(e) << "the live view stopped: " << r.program->err();
        if (!ended) backlog.read();
        if (e->contains("frontdesk")) {
            const json& s = (*e)["frontdesk"];
            if (!started && s["recording_filename"] == "slow.fmf") {
                started = true;
                log_at_start = std::filesystem::file_size(frame_log);
            }
            ended = ended || (started && !s["is_recording"].get<bool>());
            continue;
        }
        if (started) ++(ended ? frames_after : frames_while_recording);
        // The live view shows what the camera makes now, not what the writer has reached.
        if (started && !ended) {
            if (auto latest = latest_camera_frame(frame_log))
                behind_max = std::max<std::int64_t>(
                    behind_max, static_cast<std::int64_t>(*latest) - (*e)["fno"].get<std::int64_t>());
        }
        page.ack(*e);
    }
    ASSERT_TRUE(started) << r.program->err();
    // The queue fills only where the frame thread outpaces the writer; where it cannot, the test
    // has nothing to check.
    const auto queue = recording_queue_frames(r.program->err());
    ASSERT_TRUE(queue) << r.program->err();
    ASSERT_TRUE(ended || backlog.most_behind() >= *queue)
        << "precondition not met: the writer never fell a queue's length (" << *queue << " frames) behind ("
        << backlog.describe() << ")\n"
        << r.program->err();
    EXPECT_TRUE(ended) << "the queue filled and the recording went on (" << backlog.describe() << ")\n"
                       << r.program->err();
    EXPECT_GE(frames_while_recording, 20u);
    EXPECT_GE(frames_after, 20u);
    // Half a second of frames at most, where the recording queue holds 2 s of them.
    EXPECT_LT(behind_max, 100) << "the live view waited for the writer";
    EXPECT_NE(
        r.program->err().find("recording to \"slow.fmf\" stopped: the writer fell behind: a frame found "
                              "the recording queue full"),
        std::string::npos)
        << r.program->err();
    const auto drops = camera_ring_drops(frame_log, log_at_start);
    EXPECT_TRUE(drops.empty()) << drops.size() << " frames dropped, the first " << drops.front()
                               << " ms and the last " << drops.back() << " ms after the recording started ("
                               << backlog.describe() << ")\n"
                               << r.program->err();
    EXPECT_EQ(r.program->wait_exit(1s), -1) << "the program ended";
}

// The frames the camera delivered (its ring not full) between two offsets of its frame log.
std::uint64_t frames_delivered(const std::filesystem::path& frame_log, std::uintmax_t from,
                               std::uintmax_t to) {
    const std::vector<CameraFrame> frames = camera_frames(frame_log, from, to);
    return static_cast<std::uint64_t>(
        std::count_if(frames.begin(), frames.end(), [](const CameraFrame& f) { return !f.dropped(); }));
}

// The program on the simulated camera against `master`, serving `port`, before any coordinator
// is there: its start-up waits for the coordinator while the camera's frames are drained.
Program held_for_the_coordinator(const ros_fixture::RosMaster& master, const Env& extra, std::uint16_t port) {
    Env env = master.env();
    env.insert(extra.begin(), extra.end());
    return Program(ORVALE_PROGRAM,
                   {"--http-server-addr", "127.0.0.1:" + std::to_string(port),
                    "__name:=" + ros_fixture::own_node_name()},
                   env);
}

// The log's line once the drain of the camera's frames runs, the start-up waiting for the
// coordinator.
constexpr const char* kDrainRuns = "Feature 'posix_sched_fifo' not configured.";

// The camera's frames are taken from the first one on: those that come while the program starts
// (the ROS side, the frame storage, the page) are taken off the camera's ring and let go, and the
// log says how many; the ring drops none. The test holds the start-up at the ROS side's wait for
// the coordinator until the camera has delivered twice the 20 frames its ring holds; small frames
// at 50 frames/s keep the claim within what a loaded machine does.
TEST(RunningProgram, FramesThatComeWhileTheProgramStartsAreTakenAndCounted) {
    temp_dir::TempDir logs("orvale-start-");
    const auto frame_log = logs.path() / "frames.bin";
    ros_fixture::RosMaster master;
    const auto port = http_test_client::free_port();
    Program program = held_for_the_coordinator(
        master, {{"ORVALE_SIM_FRAME_LOG", frame_log.native()}, {"ORVALE_LOG", "info"}}, port);
    ASSERT_TRUE(program.wait_for(kDrainRuns, true, 60s)) << program.err();
    // Held until the camera has delivered twice the frames its ring holds.
    const std::uintmax_t held_from = std::filesystem::file_size(frame_log);
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (frames_delivered(frame_log, held_from, std::filesystem::file_size(frame_log)) < 40 &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(20ms);
    const std::uintmax_t held_to = std::filesystem::file_size(frame_log);
    ASSERT_GE(frames_delivered(frame_log, held_from, held_to), 40u);
    ros_fixture::TestCoordinator coordinator(master);
    ASSERT_TRUE(program.wait_for("listening at http://127.0.0.1:" + std::to_string(port) + "/\n", false, 90s))
        << program.err();
    std::this_thread::sleep_for(1s);
    const auto drops = camera_ring_drops(frame_log, 0);
    EXPECT_TRUE(drops.empty()) << drops.size() << " frames dropped by the camera's ring, the first "
                               << drops.front() << " ms and the last " << drops.back()
                               << " ms after its first frame\n"
                               << program.err();
    const std::string err = program.err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        err, m, std::regex("dropped (\\d+) camera frames at start-up, before the frame stream ran\n")))
        << err;
    // The frames delivered while the start-up was held were the drain's alone to take.
    EXPECT_GE(std::stoull(m[1]), frames_delivered(frame_log, held_from, held_to)) << err;
    EXPECT_EQ(program.wait_exit(1s), -1) << err;
}

// A camera error that comes while the program starts (a buffer the camera refuses to take back,
// which the next frame request reports) reaches the frame stream, which reports it as its own and
// ends the program. The start-up is held at the ROS side's wait for the coordinator until the
// camera has failed: the camera's ring then drops frames, as nothing takes them any more.
TEST(RunningProgram, ACameraErrorWhileTheProgramStartsIsReportedByTheFrameStream) {
    temp_dir::TempDir control("orvale-start-error-");
    const auto fail_now = control.path() / "fail-now";
    const auto frame_log = control.path() / "frames.bin";
    ros_fixture::RosMaster master;
    const auto port = http_test_client::free_port();
    Program program = held_for_the_coordinator(master,
                                               {{"ORVALE_SIM_FAIL", "dc1394_capture_enqueue@1"},
                                                {"ORVALE_SIM_FAIL_WHILE", fail_now.native()},
                                                {"ORVALE_SIM_FRAME_LOG", frame_log.native()},
                                                {"ORVALE_LOG", "info"}},
                                               port);
    ASSERT_TRUE(program.wait_for(kDrainRuns, true, 60s)) << program.err();
    const std::uintmax_t log_at_failure = std::filesystem::file_size(frame_log);
    std::ofstream(fail_now).close();
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (camera_ring_drops(frame_log, log_at_failure).empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(camera_ring_drops(frame_log, log_at_failure).empty()) << program.err();
    ros_fixture::TestCoordinator coordinator(master);
    EXPECT_EQ(program.wait_exit(60s), 1) << program.err();
    EXPECT_NE(
        program.err().find(
            "\n"
            R"x(grablineerr: Msg("dc1394 error Error(Msg(\"while calling ffi::dc1394_capture_enqueue()\"), )x"
            R"x(State { next_error: Some(Error(DC1394Error(DC1394_FAILURE), State { next_error: None, )x"
            R"x(backtrace: None })), backtrace: None })"))x"
            "\n"),
        std::string::npos)
        << program.err();
}

// A stop signal while the writer is far behind (640x480 at 100 frames/s against a 6 MB/s disk,
// about 20 frames/s) ends the process with the file whole: its count names exactly the frames in
// it, with nothing torn after them, and the log says how many queued frames were left out. Ctrl-C,
// a kill, and the terminal or ssh session closing alike. Tracking stays off, so that the frame
// thread outpaces the writer in every build, and the signal comes once the writer is seen well
// behind with frames in the file. The queue (2 s at the rate measured at start) must not fill
// before the writer has its frames in: at 200 frames/s, with the start measured at 67 on a busy
// machine, it filled in 0.8 s, when the writer had written 10. Beside a busy suite the writer has
// also written at a quarter of its rate (10 frames by the time the queue was full), so a few
// frames in the file are enough, and a run whose queue fills first is tried again: that run shows
// nothing about the stop.
TEST(RunningProgram, AStopSignalWhileTheWriterIsBehindLeavesTheFileWhole) {
    constexpr std::uint64_t kWritten = 3, kBehind = 30;
    constexpr int kAttempts = 3;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            temp_dir::TempDir control("orvale-backlog-");
            BacklogWatch backlog(control.path() / "backlog");
            Running r({"--ros-tracking-start-delay", "3600"},
                      {{"ORVALE_SIM_SIZE", "640x480"},
                       {"ORVALE_SIM_FPS", "100"},
                       {"ORVALE_TEST_RECORDING_WRITE_RATE", "6000000"},
                       {"ORVALE_TEST_RECORDING_BACKLOG_FILE", (control.path() / "backlog").native()}},
                      ORVALE_TEST_PROGRAM);
            ASSERT_TRUE(r.ready);
            Page page(r.port);
            page.post("to_camera", {{"SetFormatStr", "signal.fmf"}});
            page.post("to_camera", {{"SetIsRecording", true}});
            ASSERT_TRUE(
                page.state_where([](const json& s) { return s["recording_filename"] == "signal.fmf"; }, 30s))
                << r.program->err();
            // Once the queue has filled, frames no longer go to the recording and the writer's
            // distance from the frame thread says nothing about the queue: that ends the wait.
            const auto ended = [&] {
                return r.program->err().find("the writer fell behind") != std::string::npos;
            };
            const auto behind_enough = [&] {
                const auto s = backlog.read();
                return s && s->written > kWritten && s->behind >= kBehind;
            };
            for (const auto end = std::chrono::steady_clock::now() + 60s;
                 !behind_enough() && !ended() && std::chrono::steady_clock::now() < end;) {
                std::this_thread::sleep_for(20ms);
            }
            if (ended() && attempt < kAttempts) {
                std::cerr << "the recording queue filled before the signal (" << backlog.describe()
                          << "); trying again\n";
                continue;
            }
            ASSERT_FALSE(ended()) << "precondition not met in " << kAttempts
                                  << " runs: the recording queue filled before the signal ("
                                  << backlog.describe() << ")\n"
                                  << r.program->err();
            ASSERT_TRUE(behind_enough())
                << "precondition not met: never more than " << kWritten << " frames written with " << kBehind
                << " more queued (" << backlog.describe() << ")\n"
                << r.program->err();
            // The writer reports each frame once it is in the file, so the frames written by the
            // time of the signal are at least those of the last report.
            const std::uint64_t written_at_signal = backlog.read()->written;
            r.program->signal(sig);
            EXPECT_EQ(r.program->wait_exit(30s), 128 + sig) << r.program->err();
            EXPECT_TRUE(keeps_the_frames_written_before_the_stop(written_at_signal,
                                                                 fmf_counts(r.program->dir() / "signal.fmf")))
                << r.program->err();
            EXPECT_NE(r.program->err().find("recording to \"signal.fmf\" finished without the "),
                      std::string::npos)
                << r.program->err();
            break;
        }
    }
}

// The ends of a recording on a disk whose write-back stalls (a slow USB stick, a network share):
// the test program's writes reach the page cache, but every wait for write-back sleeps for ten
// minutes, so the writer is stuck in the wait a few ranges into the recording. A stop signal or a
// fatal error (the coordinator gone while tracking) still ends the program within a few seconds
// with the file's count naming exactly the whole frames in it, nothing torn after them, and the
// log saying how many queued frames were left out; a SIGKILL leaves the count the timer stored,
// which names every frame written by then.
struct StalledEnd {
    const char* name;
    int sig;  // 0: the coordinator is stopped
    int status;
    bool finishes;  // the program finishes the file (every end but SIGKILL)
};

class StalledWriteBack : public ::testing::TestWithParam<StalledEnd> {};

TEST_P(StalledWriteBack, EveryEndLeavesTheCountNamingTheWholeFrames) {
    const StalledEnd& c = GetParam();
    Running r(
        {"--ros-tracking-start-delay", "0"},
        {{"ORVALE_SIM_SIZE", "640x480"}, {"ORVALE_SIM_FPS", "100"}, {"ORVALE_TEST_STALL_WRITEBACK", "600"}},
        ORVALE_TEST_PROGRAM);
    ASSERT_TRUE(r.ready);
    struct statfs fs {};
    ASSERT_EQ(::statfs(r.program->dir().c_str(), &fs), 0);
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)
        GTEST_SKIP() << r.program->dir() << " is in memory: its files have no write-back to stall";
    Page page(r.port);
    ASSERT_TRUE(page.state_where([](const json& s) { return s["is_tracking"].get<bool>(); }, 30s))
        << r.program->err();
    page.post("to_camera", {{"SetFormatStr", "stalled.fmf"}});
    page.post("to_camera", {{"SetIsRecording", true}});
    ASSERT_TRUE(page.state_where([](const json& s) { return s["recording_filename"] == "stalled.fmf"; }, 30s))
        << r.program->err();
    // The writer is stuck once the file stops growing while the camera goes on.
    const auto path = r.program->dir() / "stalled.fmf";
    std::uintmax_t size = 0;
    int still = 0;
    for (const auto limit = std::chrono::steady_clock::now() + 30s;
         still < 10 && std::chrono::steady_clock::now() < limit; std::this_thread::sleep_for(100ms)) {
        const auto now = std::filesystem::file_size(path);
        still = now == size && now > 41 ? still + 1 : 0;
        size = now;
    }
    ASSERT_EQ(still, 10) << "the writer never stalled: " << r.program->err();

    // The time counts from the end's cause: the signal, or the coordinator's end, which the
    // test's stop (its SIGTERM, then SIGKILL after two seconds) waits for first.
    auto t0 = std::chrono::steady_clock::now();
    if (c.sig != 0) {
        r.program->signal(c.sig);
    } else {
        r.ros.coordinator.stop();
        t0 = std::chrono::steady_clock::now();
    }
    EXPECT_EQ(r.program->wait_exit(30s), c.status) << r.program->err();
    // Two seconds at most on a quiet machine; room here for a busy one.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << r.program->err();
    const FmfCounts f = fmf_counts(path);
    EXPECT_GT(f.whole, 0u);
    EXPECT_EQ(f.count, f.whole);
    EXPECT_EQ(f.torn_bytes, 0u);
    const std::regex left_out(
        "recording to \"stalled\\.fmf\" finished without the [1-9][0-9]* frames still "
        "queued for it\n");
    EXPECT_EQ(std::regex_search(r.program->err(), left_out), c.finishes) << r.program->err();
}

INSTANTIATE_TEST_SUITE_P(Program, StalledWriteBack,
                         ::testing::Values(StalledEnd{"Sigint", SIGINT, 128 + SIGINT, true},
                                           StalledEnd{"Sigterm", SIGTERM, 128 + SIGTERM, true},
                                           StalledEnd{"Sighup", SIGHUP, 128 + SIGHUP, true},
                                           StalledEnd{"CoordinatorGone", 0, 1, true},
                                           StalledEnd{"Sigkill", SIGKILL, 128 + SIGKILL, false}),
                         [](const ::testing::TestParamInfo<StalledEnd>& i) {
                             return std::string(i.param.name);
                         });

// Whether every thread of process `pid` has left the program's code for the kernel's exit (each
// is marked exiting, or is a zombie, or is gone), read from /proc while the process is not yet
// reaped. From then on only the kernel works for the process: it frees the process's memory and
// closes its files, which on a busy machine waits for a CPU like any other work.
bool every_thread_exiting(pid_t pid) {
    constexpr unsigned long kExiting = 0x4;  // the kernel's PF_EXITING task flag
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "tid (name) state ppid pgrp session tty tpgid flags ...", the name in parentheses of its own.
        const auto name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;  // the thread ended while it was read
        std::istringstream fields(stat.substr(name_end + 1));
        char state = 0;
        long skipped = 0;
        unsigned long flags = 0;
        fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;
        if (!fields) continue;
        if (state != 'Z' && state != 'X' && !(flags & kExiting)) return false;
    }
    return true;
}

// The first moment at which every thread of `pid` was seen in the kernel's exit, polled every
// millisecond for at most `limit`; nothing when that did not happen in time.
std::optional<std::chrono::steady_clock::time_point> when_every_thread_exits(pid_t pid,
                                                                             std::chrono::seconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(1ms)) {
        if (every_thread_exiting(pid)) return std::chrono::steady_clock::now();
    }
    return std::nullopt;
}

// A process in whose threads the program's code still runs is not exiting, even once its main
// thread has ended; one killed is, before it is reaped.
TEST(ThreadExit, OnlyAProcessWhoseEveryThreadEndsIsExiting) {
    struct Case {
        const char* name;
        bool main_thread_ends;  // the main thread leaves alone, another thread goes on
        bool killed;
        bool exiting;
    };
    for (const Case& c :
         {Case{"running", false, false, false}, Case{"main thread ended", true, false, false},
          Case{"killed", false, true, true}, Case{"killed, main thread ended", true, true, true}}) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::thread([] {
                for (;;) ::pause();
            }).detach();
            // Ends the calling thread only, without unwinding into the test framework.
            if (c.main_thread_ends) ::syscall(SYS_exit, 0);
            for (;;) ::pause();
        }
        // The child runs with two threads (and, where asked, with its main thread a zombie).
        const std::string status_path = "/proc/" + std::to_string(child) + "/status";
        const auto settled = [&] {
            std::ifstream in(status_path);
            const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const bool leader_zombie = status.find("State:\tZ") != std::string::npos;
            return status.find("Threads:\t2\n") != std::string::npos && leader_zombie == c.main_thread_ends;
        };
        for (const auto end = std::chrono::steady_clock::now() + 30s;
             !settled() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(settled()) << "the child never ran as asked";
        if (c.killed) ::kill(child, SIGKILL);
        if (c.exiting) {
            EXPECT_TRUE(when_every_thread_exits(child, 30s));
        } else {
            EXPECT_FALSE(every_thread_exiting(child));
        }
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    }
}

// The ends of a recording on a disk whose write-back is slow for real: the block layer holds a
// file system of the test's own to 3 MB/s while the program records 1280x1024 at 100 frames/s
// (131 MB/s) into it, so the writer is far behind the disk when the signals come. Within two
// seconds of a stop signal, and at once after a second Ctrl-C, no thread of the program runs its
// code any more (the kernel then frees the process's memory, which on a busy machine has taken
// 0.85 s of waiting for a CPU), the process ends by the signal, and the file's count names
// exactly the whole frames in it. The file system keeps no journal: with one, a write the
// program makes waits in the kernel for each commit of the journal, which on this disk waits for
// the data written back before it, and a second process writing to the machine's disk has made
// that wait 0.8 s after the second Ctrl-C. Neither is the program's to shorten. Skipped where no
// such disk can be made.
struct SlowDiskEnd {
    const char* name;
    std::vector<int> signals;          // 0.3 s apart
    std::chrono::milliseconds within;  // from the last signal to the program's threads all ending
    int status;
};

class SlowDisk : public ::testing::TestWithParam<SlowDiskEnd> {};

TEST_P(SlowDisk, TheProcessEndsInTimeWithEveryWholeFrameCounted) {
    const SlowDiskEnd& c = GetParam();
    // Made before the program, so that it is unmounted only once the program is gone.
    auto made = throttled_disk::ThrottledDisk::make(std::uint64_t{512} << 20, std::uint64_t{3} << 20,
                                                    throttled_disk::ThrottledDisk::Journal::none);
    if (const auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << "no slow disk here: " << *why;
    const auto& disk = std::get<std::unique_ptr<throttled_disk::ThrottledDisk>>(made);
    Running r({}, {{"ORVALE_SIM_SIZE", "1280x1024"}, {"ORVALE_SIM_FPS", "100"}});
    ASSERT_TRUE(r.ready);
    std::filesystem::create_directory_symlink(disk->dir(), r.program->dir() / "slow");
    Page page(r.port);
    page.post("to_camera", {{"SetFormatStr", "slow/slow.fmf"}});
    page.post("to_camera", {{"SetIsRecording", true}});
    ASSERT_TRUE(
        page.state_where([](const json& s) { return s["recording_filename"] == "slow/slow.fmf"; }, 30s))
        << r.program->err();
    std::this_thread::sleep_for(1500ms);
    auto last = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(300ms);
        last = std::chrono::steady_clock::now();
        r.program->signal(c.signals[i]);
    }
    const auto exiting = when_every_thread_exits(r.program->pid(), 30s);
    ASSERT_TRUE(exiting) << "the program's threads still ran 30 s after the signal\n" << r.program->err();
    EXPECT_LT(*exiting - last, c.within) << r.program->err();
    EXPECT_EQ(r.program->wait_exit(30s), c.status) << r.program->err();
    const FmfCounts f = fmf_counts(disk->dir() / "slow.fmf");
    EXPECT_GT(f.whole, 0u);
    EXPECT_EQ(f.count, f.whole);
    EXPECT_EQ(f.torn_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Program, SlowDisk,
    ::testing::Values(SlowDiskEnd{"Sigterm", {SIGTERM}, 2000ms, 128 + SIGTERM},
                      SlowDiskEnd{"SecondSigint", {SIGINT, SIGINT}, 500ms, 128 + SIGINT}),
    [](const ::testing::TestParamInfo<SlowDiskEnd>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvale
