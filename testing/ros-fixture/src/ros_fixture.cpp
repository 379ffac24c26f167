/*
 * Runs a private rosmaster and a Python coordinator as child processes of a test and reads back
 * what the coordinator recorded. ChildProcess spawns a program with a changed environment, and its
 * destructor ends and reaps it. RosMaster tries ports until the process answering getPid is the
 * child it spawned; its env() then points the coordinator at that master, so the master must exist
 * first. Test and coordinator share two files in a temporary directory: the test replaces the
 * behaviour file, the coordinator appends JSON lines to the record. Waiting is done by polling:
 * the record is read again until the wanted line appears or a deadline passes.
 */
#include "ros_fixture/ros_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "http_test_client/client.h"
#include "orvale/unique_fd.h"

extern char** environ;

namespace ros_fixture {

namespace {

using namespace std::chrono_literals;

// Reads errno at the throw, so a caller whose function returns its error code must store it in
// errno first.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Shows only that something listens on the port, not who; RosMaster asks master_pid for that next.
bool tcp_port_accepts(std::uint16_t port) {
    const orvale::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.is_valid()) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The process id that the master on `port` reports (getPid), so that a master of another test
// that took the port first is not mistaken for ours.
std::optional<long> master_pid(std::uint16_t port) {
    const orvale::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.is_valid()) return std::nullopt;
    // Limits each send and receive to two seconds. Without it a listener that accepts but never
    // answers would block here, and RosMaster checks its deadline only between polls.
    timeval tv{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string body =
            "<?xml version=\"1.0\"?><methodCall><methodName>getPid</methodName><params><param><value>"
            "<string>/ros_fixture</string></value></param></params></methodCall>";
        // HTTP/1.0 without keep-alive has the server close the connection after its reply, which
        // is what ends the receive loop.
        const std::string req =
            "POST / HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        // MSG_NOSIGNAL turns a connection closed by the peer into a failed send; the default
        // SIGPIPE would end the test process.
        if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (;;) {
                auto n = ::recv(fd.get(), buf, sizeof buf, 0);
                // Zero is the peer's close, a negative result an error or time-out. Both end the
                // loop, and master_pid_in_reply decides whether what arrived is whole.
                if (n <= 0) break;
                reply.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    return master_pid_in_reply(reply);
}

// A file that cannot be opened reads as an empty string, so callers may poll before the file
// exists.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env_overrides,
                           const std::filesystem::path& log_file)
    : log_file_(log_file) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // An inherited variable that is overridden is left out, not followed by a second entry:
        // with two ROS_MASTER_URI entries, the child could pick the old one.
        if (eq != std::string::npos && env_overrides.count(kv.substr(0, eq))) continue;
        env_strings.push_back(std::move(kv));
    }
    for (const auto& [k, v] : env_overrides) env_strings.push_back(k + "=" + v);
    // These pointers refer into env_strings, which must not grow or change from here until the
    // spawn; the same holds for argp and args.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Append mode keeps earlier output when several children use the same log in turn, as the
    // attempts of RosMaster do.
    posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Runs after descriptor 1 is opened on the log, so standard error joins it there.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // posix_spawn does not search PATH, so argv[0] has to be a path. It returns the error number
    // as its result, hence the copy into errno below.
    int rc = posix_spawn(&pid_, argp[0], &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        throw_errno("posix_spawn " + argv.front());
    }
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // Once reaped, the id may be given to an unrelated process; clearing it keeps stop() from
        // signalling that one.
        pid_ = -1;
        return false;
    }
    return true;
}

// May be called repeatedly, or after running() has reaped the child: pid_ is then -1 and nothing
// is signalled.
void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string ChildProcess::log_tail(std::size_t bytes) const {
    std::string s = read_file(log_file_);
    return s.size() > bytes ? s.substr(s.size() - bytes) : s;
}

// Returns only once the child itself answers on the port. Each attempt has 30 seconds, but ends
// early when the child exits or another master answers.
RosMaster::RosMaster() {
    std::filesystem::create_directories(dir_.path() / "log");
    // A free port can be taken by someone else before rosmaster binds it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // port_ has to be set before env() is called below, because the master's URI is built from
        // it.
        port_ = http_test_client::free_port();
        process_.emplace(std::vector<std::string>{"/usr/bin/python3", "/usr/bin/rosmaster", "--core", "-p",
                                                  std::to_string(port_)},
                         env(), dir_.path() / "rosmaster.log");
        auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until && process_->running()) {
            if (tcp_port_accepts(port_)) {
                auto pid = master_pid(port_);
                // An empty result, from a reply that is not whole, equals no process id and also
                // passes the next test, so the loop polls again.
                if (pid == process_->pid()) return;
                if (pid) break;  // someone else's master on that port; ours cannot bind it
            }
            std::this_thread::sleep_for(50ms);
        }
        process_.reset();
    }
    throw std::runtime_error("rosmaster did not start: " + read_file(dir_.path() / "rosmaster.log"));
}

RosMaster::~RosMaster() { process_.reset(); }

std::string RosMaster::uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::map<std::string, std::string> RosMaster::env() const {
    return {{"ROS_MASTER_URI", uri()},
            {"ROS_IP", "127.0.0.1"},
            {"ROS_HOME", dir_.path().string()},
            {"ROS_LOG_DIR", (dir_.path() / "log").string()}};
}

// Changes the environment of the whole process, replacing values already set. ROS_HOSTNAME is
// removed because ROS prefers it to ROS_IP, and ROS_NAMESPACE because it would prefix the node's
// names.
void RosMaster::apply_to_this_process() const {
    for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("ROS_HOSTNAME");
    ::unsetenv("ROS_NAMESPACE");
}

std::filesystem::path coordinator_script() { return ORVALE_TEST_COORDINATOR_PY; }

std::optional<long> master_pid_in_reply(const std::string& reply) {
    // A reply cut short (the read timed out) lacks the response's end; its last integer may be
    // the status code, or the pid itself cut short.
    if (reply.find("</methodResponse>") == std::string::npos) return std::nullopt;
    // The reply is [1, "", pid]: the pid is the last integer.
    auto at = reply.rfind("<int>");
    if (at == std::string::npos) return std::nullopt;
    // Skips the five characters of the tag; strtol stops at the next one, so "<int>4242</int>"
    // gives 4242.
    return std::strtol(reply.c_str() + at + 5, nullptr, 10);
}

// getline reaches the end of the text only on a line without its break: "1\n23" yields 1 and
// leaves 23, while "1\n23\n" yields both. An empty line that has its break does not parse and
// throws.
std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    std::string line;
    // A line without its line break is still being written, and is left for the next read
    // whether or not it parses: cut short, a number still does. A whole line that does not parse
    // is a record the writer got wrong: passed over, it would go missing from the test unseen.
    for (std::size_t n = 1; std::getline(in, line) && !in.eof(); ++n) {
        try {
            out.push_back(nlohmann::json::parse(line));
        } catch (const nlohmann::json::parse_error& e) {
            throw std::runtime_error("record line " + std::to_string(n) + " is not JSON: " + line + " (" +
                                     e.what() + ")");
        }
    }
    return out;
}

// The process id separates test programs running at once; the atomic count separates names made
// within one, starting at 1.
std::string own_node_name() {
    static std::atomic<unsigned> count{0};
    return "orvale_test_" + std::to_string(::getpid()) + "_" + std::to_string(++count);
}

TestCoordinator::TestCoordinator(const RosMaster& master, CoordinatorOptions options)
    : record_(dir_.path() / "record.jsonl"), behaviour_(dir_.path() / "behaviour.json") {
    std::ofstream(record_).flush();
    std::vector<std::string> argv{"/usr/bin/python3", coordinator_script().string(),
                                  "--record",         record_.string(),
                                  "--behaviour",      behaviour_.string()};
    for (const auto& s : options.only) argv.insert(argv.end(), {"--only", s});
    for (const auto& s : options.raw) argv.insert(argv.end(), {"--raw", s});
    if (options.register_delay_s > 0)
        argv.insert(argv.end(), {"--register-delay", std::to_string(options.register_delay_s)});
    if (options.listen_address) argv.insert(argv.end(), {"--listen-address", *options.listen_address});
    // The child gets the master's environment and thereby its URI. If the wait below fails, the
    // exception still destroys process_, which ends the child.
    process_.emplace(argv, master.env(), dir_.path() / "coordinator.log");
    if (options.wait_until_ready && !wait_ready()) {
        throw std::runtime_error("test coordinator did not start: " + process_->log_tail());
    }
}

TestCoordinator::~TestCoordinator() { stop(); }

// The record file stays until this object is destroyed, so records() and calls() still work
// afterwards, while log_tail() returns an empty string.
void TestCoordinator::stop() { process_.reset(); }

// Also sets udp_port_, which stays 0 until a ready record is seen; with wait_until_ready off, the
// test has to call this itself. The record is read before the process is checked, so a coordinator
// that reported ready and then ended still counts.
bool TestCoordinator::wait_ready(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& r : records()) {
            if (r.value("event", "") == "ready") {
                udp_port_ = r.value("udp_port", 0);
                return true;
            }
        }
        if (!process_ || !process_->running()) return false;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

void TestCoordinator::set_behaviour(const std::string& json_text) {
    auto tmp = behaviour_;
    tmp += ".tmp";
    {
        // The inner scope closes the file, and so writes out its buffer, before the rename; a
        // reader then finds either the old text or the whole new one.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << json_text;
    }
    std::filesystem::rename(tmp, behaviour_);
}

std::vector<nlohmann::json> TestCoordinator::records() const { return json_lines(read_file(record_)); }

std::vector<nlohmann::json> TestCoordinator::calls(const std::string& service) const {
    std::vector<nlohmann::json> out;
    for (auto& r : records()) {
        if (r.value("event", "") == "call" && r.value("service", "") == service) out.push_back(std::move(r));
    }
    return out;
}

// Reads at least once, even with a zero time-out, and may return more than n calls. It does not
// check that the coordinator still runs, so after its end a missing call costs the full time-out.
std::vector<nlohmann::json> TestCoordinator::wait_for_calls(const std::string& service, std::size_t n,
                                                            std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto c = calls(service);
        if (c.size() >= n || std::chrono::steady_clock::now() >= until) return c;
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<nlohmann::json> TestCoordinator::datagrams() const {
    std::vector<nlohmann::json> out;
    for (auto& r : records()) {
        if (r.value("event", "") == "datagram") out.push_back(std::move(r));
    }
    return out;
}

}  // namespace ros_fixture
