// Test support for the ROS link: a private rosmaster on a free loopback port, and the test
// coordinator (testing/ros-coordinator/coordinator.py) that serves the coordinator's services,
// records every call and answers as a behaviour file says.
//
//     ros_fixture::RosMaster master;            // rosmaster --core on 127.0.0.1:<free port>
//     master.apply_to_this_process();           // ROS_MASTER_URI, ROS_IP, ROS_HOME, ROS_LOG_DIR
//     ros_fixture::TestCoordinator coord(master);
//     coord.set_behaviour(R"({"get_version": [{"fail": "down"}]})");
//     ... exercise the code ...
//     auto calls = coord.calls("set_image");    // each a JSON object as the coordinator wrote it
//
// Both end their processes (by process id) when destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir/temp_dir.h"

namespace ros_fixture {

// The shared temporary directory of the tests (home of the master and the coordinator).
using temp_dir::TempDir;

// A child process started with posix_spawn; its output goes to a log file. Destroying it sends
// SIGTERM to its process id, then SIGKILL after two seconds.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env_overrides,
                 const std::filesystem::path& log_file);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True while the process has not exited (reaps it when it has).
    bool running();
    // Ends the process now (SIGTERM, then SIGKILL) and reaps it.
    void stop();
    // The log file's last `bytes` bytes, for failure messages.
    std::string log_tail(std::size_t bytes = 4000) const;

private:
    pid_t pid_ = -1;
    std::filesystem::path log_file_;
};

// rosmaster --core on 127.0.0.1 at a free port, with its own ROS_HOME and ROS_LOG_DIR.
class RosMaster {
public:
    RosMaster();
    ~RosMaster();

    std::uint16_t port() const { return port_; }
    std::string uri() const;  // "http://127.0.0.1:<port>/"
    const std::filesystem::path& home() const { return dir_.path(); }
    // The environment a ROS process of the test needs.
    std::map<std::string, std::string> env() const;
    // Sets that environment in this process (before ros::init).
    void apply_to_this_process() const;

private:
    TempDir dir_{"orvale-ros-"};
    std::uint16_t port_ = 0;
    std::optional<ChildProcess> process_;
};

struct CoordinatorOptions {
    std::vector<std::string> only;  // register only these services (short names); empty: all six
    std::vector<std::string> raw;   // serve these from a plain socket (every byte from the behaviour)
    double register_delay_s = 0;    // wait this long before registering
    std::optional<std::string> listen_address;  // default: a recording UDP socket on 127.0.0.1
    bool wait_until_ready = true;               // wait for the services to be registered
};

// The test coordinator; see coordinator.py for the behaviour file and the record lines.
class TestCoordinator {
public:
    explicit TestCoordinator(const RosMaster& master, CoordinatorOptions options = {});
    ~TestCoordinator();

    // Replaces the behaviour file whole (by rename). The k-th call of a service since the
    // coordinator started takes the k-th answer of its list, the last one repeating.
    void set_behaviour(const std::string& json_text);
    // Every whole record line so far, parsed (json_lines: a whole line that does not parse throws).
    std::vector<nlohmann::json> records() const;
    // The "call" records of one service (short name), in order.
    std::vector<nlohmann::json> calls(const std::string& service) const;
    // Waits until `n` calls of the service are recorded; returns them (fewer on time-out).
    std::vector<nlohmann::json> wait_for_calls(
        const std::string& service, std::size_t n,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The "datagram" records (bytes received at the default UDP destination).
    std::vector<nlohmann::json> datagrams() const;
    // Port of the default UDP destination (0 when a listen address was given).
    std::uint16_t udp_port() const { return udp_port_; }
    // Waits for the "ready" record; false on time-out or when the process ended.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void stop();
    std::string log_tail() const { return process_ ? process_->log_tail() : std::string(); }

private:
    TempDir dir_{"orvale-ros-"};
    std::filesystem::path record_;
    std::filesystem::path behaviour_;
    std::uint16_t udp_port_ = 0;
    std::optional<ChildProcess> process_;
};

// Path of coordinator.py in the source tree.
std::filesystem::path coordinator_script();

// The values of a JSON-lines text that another process may still be writing: its whole lines,
// each parsed; the last line, when it lacks its line break, is left for a later read. A whole line
// that does not parse throws std::runtime_error naming the line's number and text ("record line 2
// is not JSON: <text> (<parser's message>)"), which fails the test that reads the records.
std::vector<nlohmann::json> json_lines(const std::string& text);

// The process id in a master's reply to getPid (HTTP head and XML-RPC body); none when the reply
// is not whole.
std::optional<long> master_pid_in_reply(const std::string& reply);

// A ROS node name that no other program started by this process takes ("orvale_test_<process
// id>_<count>"), for a "__name:=" argument. A program that ends without unregistering stays
// registered at its master; a later one of the same name would make the master call `shutdown`
// on the old program's address, which by then may belong to a node of another test.
std::string own_node_name();

}  // namespace ros_fixture
