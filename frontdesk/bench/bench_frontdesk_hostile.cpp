// The service under hostile peers, all on loopback, bounded in count and time, with the server's
// own limits as shipped. The server runs in a child process, so that its memory and descriptors
// can be read from /proc and the attacking clients have a descriptor limit of their own.
//
//   bench: stalled_bodies_rss_* — 500 connections each holding back the last byte of a 1 MiB
//          callback body: while held, and after the body deadline;
//   bench: unread_font_rss_* — 2,000 clients that ask for a 347 KB font and never read;
//   bench: normal_latency_* — fresh-connection requests of a well-behaved client while 20,000
//          slow connections (one byte every 3 s) are attempted;
//   bench: descriptors_after_attack — the server's open descriptors once the attack is over.
//
// The exhaustion section (alone with the argument "exhaustion") runs against the browser-test
// harness and against the program itself (the orvale executable on the simulated camera, when
// it has been built), each figure named with `harness_` or `program_`:
//   *_streams_* — 21,000 event streams from 127.0.0.1 that read what comes, while a page on
//          127.0.0.2 keeps its own stream and loads the page, and a page on 127.0.0.1 loads
//          the page and posts callbacks: requests served of attempted, worst latency;
//   *_bodies_rss_* — 1,000 connections that each send all but the last byte of a 1 MiB
//          callback body: resident memory before, at its peak and 10 s after they are closed;
//   *_acks_rss_* — 300 acknowledgements carrying a 1 MB frame name while no frame comes (the
//          harness) or one frame every 5 s (the program);
//   *_log_* — requests from one address whose refusals are logged (1 MB callback bodies with a
//          control character in a string, 16 kB session tokens, small malformed bodies,
//          callbacks of long unknown names): the bytes the server's log grew by, per byte sent.
//   *_fat_heads_* — 3,000 event-stream requests whose heads carry 4,000 empty header fields,
//          held open; *_full_heads_* the same with 98 fields of 160 bytes, within the caps;
//   *_same_address_flood_* — 50 new streams a second for 30 s from the address of the
//          operator's page: the share of time the page has its stream;
//   *_body_bound_* — one peer keeps 64 unfinished 1 MiB bodies open, as many as fill the bound
//          on bodies in progress, reopening those the server closes, for 60 s: the share of the
//          operator's recording toggles (from another address) that succeed;
//   *_blind_acks_* — 100 live-view clients that never read but acknowledge every frame key,
//          with frames coming 10 times a second.
// The memory figures "rss_before_peak_10s_after" give the resident memory before an attack, at
// its peak and 10 s after its connections closed.
// Memory is given twice: the server's RSS, and the heap it holds (RSS also counts memory that
// the allocator keeps after it was freed).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support/child_process.h"
#include "bench_support/loopback_service.h"
#include "frontdesk_harness/harness.h"
#include "http_test_client/client.h"
#include "orvale/unique_fd.h"
#include "synthetic_data/gzip.h"

using namespace frontdesk;
using orvale::UniqueFd;
using Client = http_test_client::Connection;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Bytes the server's allocator has handed out and not had back, published by the server ten
// times a second: what the service holds, apart from what the allocator keeps for reuse
// (which RSS includes).
std::atomic<std::size_t>* heap_in_use = nullptr;

void publish_heap(orvale::asio::steady_timer& timer) {
    auto m = mallinfo2();
    heap_in_use->store(m.uordblks + m.hblkhd);
    timer.expires_after(100ms);
    timer.async_wait([&timer](const boost::system::error_code& ec) {
        if (!ec) publish_heap(timer);
    });
}

double heap_mib() { return static_cast<double>(heap_in_use->load()) / (1024.0 * 1024.0); }
constexpr std::size_t kFontBytes = 347 * 1024;

// Which parts of the exhaustion section run, from the options after "exhaustion" (or after
// "exhaustion-at PID PORT NAME"): "--only=a,b" names the parts (fat_heads, full_heads,
// streams, same_address_flood, bodies, body_bound, acks, log, blind_acks), "--target=harness"
// or "--target=program" one side, "--short" a quick run of the timed attacks (the body-bound
// attack for 15 s instead of 60 s).
struct Choice {
    std::vector<std::string> options;  // as given, handed on to the program's run
    std::vector<std::string> only;
    std::string target;
    bool short_run = false;

    void parse(int argc, char** argv, int first) {
        for (int i = first; i < argc; ++i) {
            const std::string_view a(argv[i]);
            options.emplace_back(a);
            if (a == "--short") {
                short_run = true;
            } else if (a.starts_with("--target=")) {
                target = a.substr(9);
            } else if (a.starts_with("--only=")) {
                std::string_view list = a.substr(7);
                while (!list.empty()) {
                    const auto comma = list.find(',');
                    only.emplace_back(list.substr(0, comma));
                    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
                }
            }
        }
    }
    bool runs(std::string_view part) const {
        return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
    }
    bool targets(std::string_view side) const { return target.empty() || target == side; }
    bool runs_without_frames() const {
        return only.empty() ||
               std::any_of(only.begin(), only.end(), [](const std::string& p) { return p != "blind_acks"; });
    }
};
Choice choice;

// ---- The server process ------------------------------------------------------------------

// What the server process tells the benchmark once it listens.
struct Listening {
    unsigned short port = 0;
    std::size_t cap = 0;  // the server's cap on open connections
};

template <class Report>
[[noreturn]] void run_server(Report& report) {
    std::mt19937 rng(7);
    std::string font(kFontBytes, '\0');
    for (auto& c : font) c = static_cast<char>(rng());
    static const auto index = synthetic_data::gzip_bytes("<!doctype html><title>orvale</title>");
    static const auto font_gz = synthetic_data::gzip_bytes(font);
    static const std::vector<EmbeddedFile> entries{
        {"build/index.html", Compression::Gzip, index},
        {"build/static/media/font.woff2", Compression::Gzip, font_gz},
    };
    static const EmbeddedFileList list{entries};
    auto bound = bench_support::LoopbackService::bind({.files = &list});
    if (!bound) std::_Exit(2);
    auto& service = **bound;
    report(Listening{service.port(), service.max_connections()});
    orvale::asio::steady_timer timer(service.io());
    publish_heap(timer);
    service.run();
    std::_Exit(0);
}

// ---- Reading the server from outside -----------------------------------------------------

double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

int descriptors(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// ---- Clients ------------------------------------------------------------------------------

// A non-blocking connection to the loopback port, from the loopback address `from` when given.
UniqueFd connect_nonblocking(unsigned short port, int receive_buffer = 0, const char* from = nullptr) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    if (!fd.is_valid()) return fd;
    if (receive_buffer > 0)
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (from) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from, &source.sin_addr);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return UniqueFd();
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
        return UniqueFd();
    return fd;
}

// Sends all of `bytes` on a non-blocking socket, waiting for room up to `deadline`.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        auto n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN) &&
            Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        return false;
    }
    return true;
}

// Whether the server has closed the connection (read end, reset), without blocking.
bool closed_by_peer(int fd) {
    char buf[4096];
    for (;;) {
        auto n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return true;
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN;
    }
}

// Waits until the server holds no more descriptors than `base` (every connection closed) or
// `limit` passes; the seconds waited.
double wait_for_descriptors(pid_t pid, int base, Clock::duration limit) {
    auto t0 = Clock::now();
    while (Clock::now() - t0 < limit && descriptors(pid) > base) std::this_thread::sleep_for(100ms);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Connections that each send their parts, as far as the server takes them within 5 s a part,
// and then neither send nor read any more.
struct Held {
    std::vector<UniqueFd> fds;
    int sent_in_full = 0;
};

Held hold_connections(unsigned short port, int count, int receive_buffer,
                      std::initializer_list<std::string_view> parts) {
    Held held;
    for (int i = 0; i < count; ++i) {
        UniqueFd fd = connect_nonblocking(port, receive_buffer);
        if (!fd.is_valid()) break;
        bool whole = true;
        for (std::string_view part : parts) whole = whole && send_all(fd.get(), part, Clock::now() + 5s);
        held.sent_in_full += whole ? 1 : 0;
        held.fds.push_back(std::move(fd));
    }
    return held;
}

// The server's memory while `held` is open, then how many of them its deadlines closed and its
// memory after that; the figures are named `<name>_...`. The connections are closed at the end.
void report_until_closed(const char* name, pid_t pid, Held& held, int base_descriptors) {
    std::printf("bench: %s_rss_held = %.1f MiB\n", name, rss_mib(pid));
    std::printf("bench: %s_heap_held = %.1f MiB\n", name, heap_mib());
    double waited = wait_for_descriptors(pid, base_descriptors, 60s);
    int closed = 0;
    for (const UniqueFd& fd : held.fds) closed += closed_by_peer(fd.get()) ? 1 : 0;
    std::printf("bench: %s_closed_by_server = %d of %zu after %.1f s more\n", name, closed, held.fds.size(),
                waited);
    std::this_thread::sleep_for(2s);
    std::printf("bench: %s_rss_after_deadline = %.1f MiB\n", name, rss_mib(pid));
    std::printf("bench: %s_heap_after_deadline = %.1f MiB\n", name, heap_mib());
    held.fds.clear();
}

void stalled_bodies(pid_t pid, unsigned short port, const std::string& cookie, int base_descriptors) {
    constexpr int kConnections = 500;
    constexpr std::size_t kBody = 1024 * 1024;
    const std::string head = "POST /callback HTTP/1.1\r\nHost: localhost\r\n" + cookie +
                             "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    const std::string body(kBody - 1, ' ');
    Held held = hold_connections(port, kConnections, 0, {head, body});
    std::this_thread::sleep_for(2s);
    std::printf("bench: stalled_bodies_sent_in_full = %d of %d\n", held.sent_in_full, kConnections);
    // The body deadline (30 s) closes every one of them.
    report_until_closed("stalled_bodies", pid, held, base_descriptors);
}

void unread_fonts(pid_t pid, unsigned short port, int base_descriptors) {
    constexpr int kClients = 2000;
    const std::string request = "GET /static/media/font.woff2 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    Held held = hold_connections(port, kClients, 4096, {request});
    std::this_thread::sleep_for(2s);
    std::printf("bench: unread_font_clients = %zu\n", held.fds.size());
    // The write deadline, or the idle deadline once the kernel took the whole response, ends
    // every one of them.
    report_until_closed("unread_font", pid, held, base_descriptors);
}

void slow_connections(pid_t pid, unsigned short port, int base_descriptors) {
    constexpr int kAttempts = 20000;
    constexpr auto kDrip = 3s;
    constexpr auto kAttack = 20s;
    std::atomic<bool> attacking{true};
    std::vector<double> latencies_ms;
    int failures = 0;
    std::thread normal([&] {
        while (attacking) {
            auto t = Clock::now();
            Client c(port);
            c.send_request("GET", "/index.html");
            auto r = c.read_response(10s);
            if (r.status == 200) {
                latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            } else {
                ++failures;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<UniqueFd> fds;
    int attempts = 0;
    int refused = 0;
    auto start = Clock::now();
    auto next_drip = start;
    const std::string head = "GET /index.html HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
    // Keeps as many slow connections open as descriptors allow, replacing each one the server
    // closes, until every attempt is used; one byte per connection every 3 s.
    while (Clock::now() - start < kAttack) {
        while (attempts < kAttempts) {
            UniqueFd fd = connect_nonblocking(port);
            if (!fd.is_valid()) break;  // out of descriptors here: wait for the server to close some
            ++attempts;
            send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            fds.push_back(std::move(fd));
        }
        if (Clock::now() >= next_drip) {
            next_drip += kDrip;
            for (auto& fd : fds) {
                if (closed_by_peer(fd.get())) {
                    fd.reset();
                    ++refused;
                    continue;
                }
                send(fd.get(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            std::erase_if(fds, [](const UniqueFd& fd) { return !fd.is_valid(); });
        }
        std::this_thread::sleep_for(50ms);
    }
    attacking = false;
    normal.join();
    std::printf("bench: slow_connections_attempted = %d\n", attempts);
    std::printf("bench: slow_connections_closed_by_server_during_attack = %d\n", refused);
    std::sort(latencies_ms.begin(), latencies_ms.end());
    if (!latencies_ms.empty()) {
        std::printf("bench: normal_latency_median = %.2f ms\n", latencies_ms[latencies_ms.size() / 2]);
        std::printf("bench: normal_latency_p99 = %.2f ms\n", latencies_ms[latencies_ms.size() * 99 / 100]);
        std::printf("bench: normal_latency_max = %.2f ms\n", latencies_ms.back());
    }
    std::printf("bench: normal_requests_served = %zu\n", latencies_ms.size());
    std::printf("bench: normal_requests_failed = %d\n", failures);
    std::printf("bench: server_descriptors_at_attack_end = %d\n", descriptors(pid));
    fds.clear();
    wait_for_descriptors(pid, base_descriptors, 10s);
    std::printf("bench: descriptors_after_attack = %d (before: %d)\n", descriptors(pid), base_descriptors);
}

// ---- Exhaustion: the harness and the program ---------------------------------------------

// The peak of a process's resident memory while it runs, sampled every 20 ms.
class PeakRss {
public:
    explicit PeakRss(pid_t pid)
        : pid_(pid), thread_([this] {
              while (!stop_) {
                  double now = rss_mib(pid_);
                  {
                      std::lock_guard lk(mu_);
                      peak_ = std::max(peak_, now);
                  }
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~PeakRss() {
        stop_ = true;
        thread_.join();
    }
    double peak() {
        std::lock_guard lk(mu_);
        return peak_;
    }

private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    double peak_ = 0;
    std::thread thread_;
};

// Resident memory before an attack, at its peak and 10 s after its connections closed; the
// memory should come back: after at most 1.2 x before + 16 MiB.
void print_rss_after(const char* target, const char* what, pid_t pid, double before, double peak) {
    std::this_thread::sleep_for(10s);
    const double after = rss_mib(pid);
    std::printf("bench: %s_%s_rss_before = %.1f MiB\n", target, what, before);
    std::printf("bench: %s_%s_rss_peak = %.1f MiB\n", target, what, peak);
    std::printf("bench: %s_%s_rss_10s_after = %.1f MiB\n", target, what, after);
    std::printf(
        "bench: %s_%s_rss_before_peak_10s_after = %.1f / %.1f / %.1f MiB (after %s 1.2 x before + 16)\n",
        target, what, before, peak, after, after <= 1.2 * before + 16 ? "<=" : ">");
}

// A normal client's requests while an attack runs: served (any complete answer) of attempted,
// and the worst latency of those served.
struct NormalClient {
    int served = 0;
    int attempted = 0;
    double worst_ms = 0;

    void count(int status, Clock::time_point started) {
        ++attempted;
        if (status == 0) return;
        ++served;
        worst_ms =
            std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    // Asks for the page from the loopback address `from`, and counts the answer.
    void get_page(unsigned short port, const char* from, const std::string& cookie) {
        const auto started = Clock::now();
        Client c(port, 10s, 0, from);
        c.send_request("GET", "/index.html", {cookie});
        count(c.read_response(10s).status, started);
    }
    void print(const char* target, const char* what) const {
        std::printf("bench: %s_%s_served = %d of %d\n", target, what, served, attempted);
        std::printf("bench: %s_%s_worst_latency = %.1f ms\n", target, what, worst_ms);
    }
};

void stream_flood(const char* target, pid_t pid, unsigned short port, const std::string& cookie) {
    constexpr int kAttempts = 21000;
    constexpr auto kLongest = 40s;
    const double rss_before = rss_mib(pid);
    PeakRss sampler(pid);
    const std::string request =
        "GET /orvale-events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n";
    // The page on the other address keeps its stream through the attack.
    Client own_stream(port, 5s, 0, "127.0.0.2");
    own_stream.send_request("GET", "/orvale-events", {"Accept: text/event-stream", cookie});
    const bool stream_opened = own_stream.read_head().status == 200 && own_stream.next_event().has_value();

    std::atomic<bool> attacking{true};
    NormalClient other, same;
    std::thread normal([&] {
        while (attacking) {
            other.get_page(port, "127.0.0.2", cookie);
            {
                auto t = Clock::now();
                Client c(port, 10s, 0, "127.0.0.1");
                c.send_request("GET", "/index.html", {cookie});
                same.count(c.read_response(10s).status, t);
                t = Clock::now();
                c.send_request("POST", "/callback", {cookie}, R"({"name":"bench","args":null})");
                same.count(c.read_response(10s).status, t);
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    std::vector<UniqueFd> fds;
    int attempts = 0;
    int closed = 0;
    const auto start = Clock::now();
    while (attempts < kAttempts && Clock::now() - start < kLongest) {
        for (int i = 0; i < 200 && attempts < kAttempts; ++i) {
            UniqueFd fd = connect_nonblocking(port, 0, "127.0.0.1");
            if (!fd.is_valid()) break;
            ++attempts;
            send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            fds.push_back(std::move(fd));
        }
        // Every stream is read; the ones the server has closed are let go.
        for (auto& fd : fds) {
            if (closed_by_peer(fd.get())) {
                fd.reset();
                ++closed;
            }
        }
        std::erase_if(fds, [](const UniqueFd& fd) { return !fd.is_valid(); });
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(1s);
    attacking = false;
    normal.join();
    const bool stream_kept = stream_opened && !own_stream.closed_by_server(200ms);
    std::printf(
        "bench: %s_streams_attempted = %d in %.1f s (closed by the server: %d, open at the end: %zu)\n",
        target, attempts, std::chrono::duration<double>(Clock::now() - start).count(), closed, fds.size());
    other.print(target, "streams_other_address_page");
    same.print(target, "streams_same_address_page_and_callback");
    std::printf("bench: %s_streams_other_address_stream_kept = %s\n", target, stream_kept ? "yes" : "no");
    std::printf("bench: %s_streams_server_rss = %.1f MiB\n", target, rss_mib(pid));
    fds.clear();
    print_rss_after(target, "streams", pid, rss_before, sampler.peak());
}

void unfinished_bodies(const char* target, pid_t pid, unsigned short port, const std::string& cookie) {
    constexpr int kConnections = 1000;
    constexpr std::size_t kBody = 1024 * 1024;
    const std::string head = "POST /callback HTTP/1.1\r\nHost: localhost\r\n" + cookie +
                             "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    const std::string body(kBody - 1, ' ');
    const double before = rss_mib(pid);
    double peak = 0;
    NormalClient normal;
    {
        PeakRss sampler(pid);
        std::atomic<bool> attacking{true};
        std::thread client([&] {
            while (attacking) {
                normal.get_page(port, "127.0.0.2", cookie);
                std::this_thread::sleep_for(100ms);
            }
        });
        Held held = hold_connections(port, kConnections, 0, {head, body});
        std::this_thread::sleep_for(2s);
        attacking = false;
        client.join();
        peak = sampler.peak();
        std::printf("bench: %s_bodies_sent_in_full = %d of %d\n", target, held.sent_in_full, kConnections);
        held.fds.clear();
    }
    std::this_thread::sleep_for(10s);
    const double after = rss_mib(pid);
    std::printf("bench: %s_bodies_rss_before = %.1f MiB\n", target, before);
    std::printf("bench: %s_bodies_rss_peak = %.1f MiB (growth %.1f MiB)\n", target, peak, peak - before);
    std::printf("bench: %s_bodies_rss_10s_after = %.1f MiB (%+.1f %% of before)\n", target, after,
                100.0 * (after - before) / before);
    normal.print(target, "bodies_normal_page");
}

void large_acknowledgements(const char* target, pid_t pid, unsigned short port, const std::string& cookie) {
    constexpr int kAcks = 300;
    const std::string body =
        R"({"name":"firehose_callback","args":{"ck":0,"fno":0,"ts":"2026-01-01T00:00:00Z","name":")" +
        std::string(1000 * 1000, 'n') + "\"}}";
    const double before = rss_mib(pid);
    double peak = 0;
    std::map<int, int> statuses;
    {
        PeakRss sampler(pid);
        std::vector<std::thread> posters;
        std::mutex mu;
        for (int t = 0; t < 4; ++t) {
            posters.emplace_back([&] {
                auto c = std::make_unique<Client>(port, 10s);
                for (int i = 0; i < kAcks / 4; ++i) {
                    if (!c->connected()) c = std::make_unique<Client>(port, 10s);
                    c->send_request("POST", "/callback", {cookie, "Content-Type: application/json"}, body);
                    int status = c->read_response(10s).status;
                    if (status == 0 || status >= 400) c = std::make_unique<Client>(port, 10s);
                    std::lock_guard lk(mu);
                    ++statuses[status];
                }
            });
        }
        for (auto& p : posters) p.join();
        std::this_thread::sleep_for(500ms);
        peak = sampler.peak();
    }
    std::this_thread::sleep_for(2s);
    std::printf("bench: %s_acks_rss_before = %.1f MiB\n", target, before);
    std::printf("bench: %s_acks_rss_peak = %.1f MiB (growth %.1f MiB)\n", target, peak, peak - before);
    std::printf("bench: %s_acks_rss_after = %.1f MiB\n", target, rss_mib(pid));
    for (auto [status, n] : statuses)
        std::printf("bench: %s_acks_answered_%d = %d of %d\n", target, status, n, kAcks);
}

// The size of a process's standard error, which holds its log: the rig's log file for the
// program, a file of its own for the harness (exhaust_harness); -1 when it is no file.
long long log_size(pid_t pid) {
    struct stat st {};
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/2";
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}

// Requests that are refused and logged, or whose callbacks are, all from 127.0.0.3, for a little
// over one interval of the server's count of refusals; the bytes its log grows by per byte sent.
void hostile_log(const char* target, pid_t pid, unsigned short port, const std::string& cookie) {
    const long long before = log_size(pid);
    if (before < 0) {
        std::printf("bench: %s_log_per_hostile_byte = not measured (the log is not a file)\n", target);
        return;
    }
    std::size_t sent = 0;
    int requests = 0;
    auto send = [&](std::string_view method, std::string_view path, const std::string& header,
                    const std::string& body) {
        std::string raw = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n";
        if (!header.empty()) raw += header + "\r\n";
        if (method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        raw += "\r\n" + body;
        Client c(port, 10s, 0, "127.0.0.3");
        if (!c.write(raw)) return;
        sent += raw.size();
        ++requests;
        c.read_response(10s);
    };
    const std::string control_body = R"({"name":")" + std::string(1000 * 1000, 'a') + "\x01\"}";
    const std::string bad_token = "Cookie: orvale-client=" + std::string(16 * 1024, 'A') + ".x.y";
    const std::string unknown_name = R"(["\u001b[2J)" + std::string(1000, 'u') + R"(",null])";
    const auto start = Clock::now();
    for (int round = 0; Clock::now() - start < 11s; ++round) {
        if (round < 20) send("POST", "/callback", cookie, control_body);
        for (int i = 0; i < 20; ++i) send("GET", "/", bad_token, "");
        for (int i = 0; i < 100; ++i) send("POST", "/callback", cookie, "x");
        for (int i = 0; i < 100; ++i) send("POST", "/callback", cookie, unknown_name);
    }
    std::this_thread::sleep_for(1s);
    const long long grown = log_size(pid) - before;
    std::printf("bench: %s_log_hostile_input = %.1f MB in %d requests over %.1f s\n", target,
                static_cast<double>(sent) / 1e6, requests,
                std::chrono::duration<double>(Clock::now() - start).count());
    std::printf("bench: %s_log_bytes_written = %lld\n", target, grown);
    std::printf("bench: %s_log_per_hostile_byte = %.5f (target <= 0.01)\n", target,
                static_cast<double>(grown) / static_cast<double>(sent));
}

// Event-stream requests whose heads carry many header fields, each held open and never read:
// `fields` fields of `field` each.
void fat_heads(const char* target, const char* what, pid_t pid, unsigned short port, int streams, int fields,
               const std::string& field) {
    std::string head = "GET /orvale-events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n";
    for (int i = 0; i < fields; ++i) head += field;
    head += "\r\n";
    const double before = rss_mib(pid);
    double peak = 0;
    int answered_200 = 0;
    int refused = 0;
    {
        PeakRss sampler(pid);
        Held held = hold_connections(port, streams, 4096, {head});
        std::this_thread::sleep_for(2s);
        for (const UniqueFd& fd : held.fds) {
            char buf[64] = {};
            const auto n = recv(fd.get(), buf, sizeof buf - 1, MSG_DONTWAIT | MSG_PEEK);
            if (n <= 0) continue;
            const std::string_view status(buf, static_cast<std::size_t>(n));
            if (status.starts_with("HTTP/1.1 200")) ++answered_200;
            if (status.starts_with("HTTP/1.1 431")) ++refused;
        }
        std::printf("bench: %s_%s_streams = %zu sent, %d served, %d refused 431 (%d fields of %zu bytes)\n",
                    target, what, held.fds.size(), answered_200, refused, fields, field.size());
        peak = sampler.peak();
        held.fds.clear();
    }
    print_rss_after(target, what, pid, before, peak);
}

// A connection key that the server hands out now: the `ck` of the first frame event on a new
// stream, or of nothing when no frame comes within `wait`.
std::optional<unsigned long long> probe_connection_key(unsigned short port, const std::string& cookie,
                                                       std::chrono::milliseconds wait) {
    Client c(port, wait);
    c.send_request("GET", "/orvale-events", {"Accept: text/event-stream", cookie});
    if (c.read_head().status != 200) return std::nullopt;
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
        auto ev = c.next_event();
        if (!ev) return std::nullopt;
        auto at = ev->find("\"ck\":");
        if (at != std::string::npos) return std::stoull(ev->substr(at + 5));
    }
    return std::nullopt;
}

// Live-view clients that never read their stream but acknowledge every frame blindly, so that
// frames pile up for them; then they leave.
void blind_acknowledgers(const char* target, pid_t pid, unsigned short port, const std::string& cookie) {
    constexpr int kClients = 100;
    constexpr auto kAttack = 15s;
    const double before = rss_mib(pid);
    double peak = 0;
    int acks = 0;
    {
        PeakRss sampler(pid);
        const auto first = probe_connection_key(port, cookie, 10s);
        if (!first) {
            std::printf("bench: %s_blind_acks = not run (no frame came)\n", target);
            return;
        }
        const std::string request =
            "GET /orvale-events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n" + cookie +
            "\r\n\r\n";
        Held held = hold_connections(port, kClients, 4096, {request});
        // Every key from the probe's on: the clients' own among them.
        const unsigned long long from = *first + 1;
        const auto start = Clock::now();
        std::vector<std::thread> posters;
        std::mutex mu;
        for (int t = 0; t < 4; ++t) {
            posters.emplace_back([&, t] {
                auto c = std::make_unique<Client>(port, 5s);
                while (Clock::now() - start < kAttack) {
                    for (unsigned long long ck = from + t; ck < from + kClients + 10; ck += 4) {
                        if (!c->connected()) c = std::make_unique<Client>(port, 5s);
                        const std::string body = R"({"name":"firehose_callback","args":{"ck":)" +
                                                 std::to_string(ck) +
                                                 R"(,"fno":0,"ts":"2026-01-01T00:00:00Z","name":null}})";
                        c->send_request("POST", "/callback", {cookie}, body);
                        if (c->read_response(5s).status != 200) c = std::make_unique<Client>(port, 5s);
                        std::lock_guard lk(mu);
                        ++acks;
                    }
                }
            });
        }
        for (auto& p : posters) p.join();
        peak = sampler.peak();
        std::printf("bench: %s_blind_acks_sent = %d for %zu streams\n", target, acks, held.fds.size());
        held.fds.clear();
    }
    print_rss_after(target, "blind_acks", pid, before, peak);
}

// The operator's commands (a recording toggle from 127.0.0.1 every 200 ms, each on a new
// connection) while one peer on 127.0.0.3 holds unfinished callback bodies: 64 of 1 MiB, all but
// the last byte of each sent, as many as the server's bound on bodies in progress takes, and
// beside them smaller ones that fill what is left of the bound (each a 1 MiB body of which only
// part is sent; after a refusal the next is half as large, down to 16 bytes), so that no room is
// left for a command. The peer reopens each body the server closes (its 30 s body deadline, or a
// refusal), at most 8 every 100 ms. 60 s; 15 s with "--short".
void body_bound_attack(const char* target, unsigned short port, const std::string& cookie) {
    const auto attack = choice.short_run ? std::chrono::seconds(15) : std::chrono::seconds(60);
    constexpr std::size_t kBodies = 64;
    constexpr std::size_t kBody = 1024 * 1024;
    constexpr int kReopenPerTick = 8;
    constexpr std::size_t kLargestFiller = 512 * 1024;
    constexpr std::size_t kSmallestFiller = 16;
    const std::string head = "POST /callback HTTP/1.1\r\nHost: localhost\r\n" + cookie +
                             "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    const std::string request = head + std::string(kBody - 1, ' ');
    std::atomic<bool> attacking{true};
    int succeeded = 0;
    int attempted = 0;
    double longest_refusal_run_s = 0;
    std::thread operator_page([&] {
        bool recording = true;
        // When the present run of refusals began; none while commands get through.
        Clock::time_point refused_since{};
        bool refusing = false;
        while (attacking) {
            const auto t = Clock::now();
            Client c(port, 10s, 0, "127.0.0.1");
            const std::string command = std::string(R"({"name":"to_camera","args":{"SetIsRecording":)") +
                                        (recording ? "true" : "false") + "}}";
            c.send_request("POST", "/callback", {cookie}, command);
            ++attempted;
            if (c.read_response(10s).status == 200) {
                ++succeeded;
                recording = !recording;
                refusing = false;
            } else {
                if (!refusing) refused_since = t;
                refusing = true;
                longest_refusal_run_s =
                    std::max(longest_refusal_run_s,
                             std::chrono::duration<double>(Clock::now() - refused_since).count());
            }
            std::this_thread::sleep_until(t + 200ms);
        }
    });
    // Each body's connection, how much of the request it sends (a filler sends less than all)
    // and how much it has sent; the sends never wait.
    struct Body {
        UniqueFd fd;
        std::size_t size = 0;
        std::size_t sent = 0;
        Clock::time_point opened;
        bool filler = false;
    };
    std::vector<Body> bodies;
    std::size_t filler = kLargestFiller;
    int opened = 0;
    int closed = 0;
    std::size_t large_sum = 0;
    std::size_t filler_sum = 0;
    int ticks = 0;
    auto open = [&](std::size_t size, bool is_filler) {
        UniqueFd fd = connect_nonblocking(port, 0, "127.0.0.3");
        if (!fd.is_valid()) return false;
        ++opened;
        bodies.push_back(Body{std::move(fd), size, 0, Clock::now(), is_filler});
        return true;
    };
    const auto start = Clock::now();
    while (Clock::now() - start < attack) {
        const auto tick = Clock::now();
        std::size_t large = 0;
        bool large_sent = true;
        for (auto it = bodies.begin(); it != bodies.end();) {
            if (!closed_by_peer(it->fd.get())) {
                if (!it->filler) {
                    ++large;
                    large_sent = large_sent && it->sent == it->size;
                }
                ++it;
                continue;
            }
            ++closed;
            // A filler closed before the body deadline was refused: the next is smaller. Bodies
            // closed by the deadline leave room: the fillers start large again.
            const bool refused = Clock::now() - it->opened < 25s;
            if (it->filler && refused) filler = std::max(kSmallestFiller, filler / 2);
            if (!refused) filler = kLargestFiller;
            it = bodies.erase(it);
        }
        int reopened = 0;
        for (; large < kBodies && reopened < kReopenPerTick; ++large, ++reopened)
            if (!open(request.size(), false)) break;
        // Once the large bodies are in, one filler at a time.
        const bool filling = std::any_of(bodies.begin(), bodies.end(),
                                         [](const Body& b) { return b.filler && b.sent < b.size; });
        if (large == kBodies && large_sent && !filling && reopened < kReopenPerTick)
            open(head.size() + filler, true);
        // Sends what each socket takes now, for the rest of the tick.
        while (Clock::now() - tick < 90ms) {
            bool progress = false;
            for (Body& b : bodies) {
                if (b.sent == b.size) continue;
                const auto n =
                    send(b.fd.get(), request.data() + b.sent, b.size - b.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    b.sent += static_cast<std::size_t>(n);
                    progress = true;
                }
            }
            if (!progress) std::this_thread::sleep_for(5ms);
        }
        for (const Body& b : bodies) {
            if (b.sent < b.size) continue;
            if (b.filler) {
                filler_sum += b.size - head.size();
            } else {
                ++large_sum;
            }
        }
        ++ticks;
        std::this_thread::sleep_until(tick + 100ms);
    }
    attacking = false;
    operator_page.join();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(attack).count();
    std::printf(
        "bench: %s_body_bound_attack_bodies = %d opened, %d closed by the server; held on average: %.1f "
        "large, %.0f bytes in fillers\n",
        target, opened, closed, ticks ? static_cast<double>(large_sum) / ticks : 0.0,
        ticks ? static_cast<double>(filler_sum) / ticks : 0.0);
    std::printf(
        "bench: %s_body_bound_operator_commands_succeeded = %.1f %% (%d of %d over %lld s; target >= 95)\n",
        target, attempted ? 100.0 * succeeded / attempted : 0.0, succeeded, attempted,
        static_cast<long long>(seconds));
    std::printf("bench: %s_body_bound_operator_longest_refusal_run = %.1f s\n", target,
                longest_refusal_run_s);
}

// The operator's event stream from 127.0.0.1 while other clients on the same address open 50
// new streams a second for 30 s and read them. The operator's page reopens its stream 3 s after
// it was closed, as a browser's EventSource does; its presence is the share of 100 ms samples in
// which it has a stream open.
void same_address_flood(const char* target, unsigned short port, const std::string& cookie) {
    constexpr auto kAttack = 30s;
    constexpr int kPerSecond = 50;
    constexpr int kReconnectSamples = 30;  // 3 s
    std::atomic<bool> attacking{true};
    int present = 0;
    int samples = 0;
    int reopened = 0;
    std::thread operator_page([&] {
        auto open = [&] {
            auto c = std::make_unique<Client>(port, 2s, 0, "127.0.0.1");
            c->send_request("GET", "/orvale-events", {"Accept: text/event-stream", cookie});
            const bool ok = c->read_head().status == 200 && c->next_event().has_value();
            return std::make_pair(std::move(c), ok);
        };
        auto [stream, ok] = open();
        while (attacking) {
            ++samples;
            if (ok && !stream->closed_by_server(100ms)) {
                ++present;
                continue;
            }
            stream.reset();
            for (int i = 0; i < kReconnectSamples && attacking; ++i) {
                std::this_thread::sleep_for(100ms);
                ++samples;
            }
            ++reopened;
            std::tie(stream, ok) = open();
        }
    });
    const std::string request =
        "GET /orvale-events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n";
    std::vector<UniqueFd> fds;
    int opened = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < kAttack) {
        const auto tick = Clock::now();
        for (int i = 0; i < kPerSecond / 10; ++i) {
            UniqueFd fd = connect_nonblocking(port, 0, "127.0.0.1");
            if (!fd.is_valid()) break;
            ++opened;
            send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            fds.push_back(std::move(fd));
        }
        std::erase_if(fds, [](const UniqueFd& fd) { return closed_by_peer(fd.get()); });
        std::this_thread::sleep_until(tick + 100ms);
    }
    attacking = false;
    operator_page.join();
    std::printf("bench: %s_same_address_flood_streams_opened = %d in %lld s (open at the end: %zu)\n", target,
                opened,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kAttack).count()),
                fds.size());
    std::printf("bench: %s_same_address_flood_operator_stream_presence = %.1f %% (reopened %d times)\n",
                target, samples ? 100.0 * present / samples : 0.0, reopened);
}

void exhaustion(const char* target, pid_t pid, unsigned short port) {
    const std::string cookie = bench_support::session_cookie(port);
    std::this_thread::sleep_for(500ms);
    std::printf("bench: %s_rss_idle = %.1f MiB\n", target, rss_mib(pid));
    std::fflush(stdout);
    if (choice.runs("fat_heads")) fat_heads(target, "fat_heads", pid, port, 3000, 4000, "a:\r\n");
    std::fflush(stdout);
    // Heads within the caps: what a stream keeps of its request.
    if (choice.runs("full_heads"))
        fat_heads(target, "full_heads", pid, port, 3000, 98, "X-Field: " + std::string(150, 'v') + "\r\n");
    std::fflush(stdout);
    if (choice.runs("streams")) stream_flood(target, pid, port, cookie);
    std::fflush(stdout);
    if (choice.runs("same_address_flood")) same_address_flood(target, port, cookie);
    std::fflush(stdout);
    if (choice.runs("bodies")) unfinished_bodies(target, pid, port, cookie);
    std::fflush(stdout);
    if (choice.runs("body_bound")) body_bound_attack(target, port, cookie);
    std::fflush(stdout);
    if (choice.runs("acks")) large_acknowledgements(target, pid, port, cookie);
    std::fflush(stdout);
    if (choice.runs("log")) hostile_log(target, pid, port, cookie);
    std::fflush(stdout);
}

// The blind acknowledgers need frames: the harness is given 10 a second, the program runs its
// camera at that rate.
void exhaustion_with_frames(const char* target, pid_t pid, unsigned short port) {
    if (!choice.runs("blind_acks")) return;
    const std::string cookie = bench_support::session_cookie(port);
    std::this_thread::sleep_for(500ms);
    blind_acknowledgers(target, pid, port, cookie);
    std::fflush(stdout);
}

struct HarnessListening {
    unsigned short port = 0;
};

// Runs `section` against the harness in a child process; with `frames`, the harness is offered
// a synthetic frame 10 times a second, else never (acknowledgements then wait for one). (At 30 a
// second the streaming thread of a busy machine falls behind, and the frames waiting for it, up
// to 500 of 300 KB, would be counted as the server's.)
void exhaust_harness(void (*section)(const char*, pid_t, unsigned short), bool frames) {
    auto child = bench_support::fork_with_report<HarnessListening>([frames](auto& report) {
        // The harness logs into a file of its own, whose growth the log section measures.
        if (std::FILE* log = std::tmpfile()) dup2(fileno(log), STDERR_FILENO);
        frontdesk_harness::HarnessOptions o;
        o.record_callbacks = false;
        o.record_connection_notes = false;
        static const auto index = synthetic_data::gzip_bytes("<!doctype html><title>orvale</title>");
        static const std::vector<EmbeddedFile> entries{{"build/index.html", Compression::Gzip, index}};
        static const EmbeddedFileList list{entries};
        o.files = &list;
        auto h = frontdesk_harness::Harness::start(std::move(o),
                                                   frontdesk_harness::default_server_state(640, 480));
        if (!h) std::_Exit(2);
        report(HarnessListening{(*h)->port()});
        // The state changes once a second, as the program's measured frame rate does.
        for (std::uint64_t tick = 0;; ++tick) {
            if (tick % 10 == 0)
                (*h)->modify_state(
                    [tick](orvale::ServerState& s) { s.measured_fps = static_cast<float>(tick % 7); });
            if (frames)
                (*h)->push_frame(
                    {synthetic_data::synthetic_mono8_frame(640, 480, tick), {}, std::nullopt, std::nullopt});
            std::this_thread::sleep_for(100ms);
        }
    });
    if (child.pid < 0 || !child.report) {
        std::printf("bench: harness_exhaustion = not run (the harness did not start)\n");
        if (child.pid > 0) kill(child.pid, SIGTERM);
        return;
    }
    section("harness", child.pid, child.report->port);
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
}

void exhaust_harness() {
    if (!choice.targets("harness")) return;
    if (choice.runs_without_frames()) exhaust_harness(exhaustion, false);
    if (choice.runs("blind_acks")) exhaust_harness(exhaustion_with_frames, true);
}

// The program on the simulated camera with its ROS peers, started by the test rig, which runs
// this bench again with "exhaustion-at PID PORT program".
void exhaust_program(const char* self) {
    if (!choice.targets("program")) return;
    const std::string script = std::string(ORVALE_SOURCE_DIR) + "/frontdesk/bench/exhaust_program.py";
    std::string command = "/usr/bin/python3 '" + script + "' '" + ORVALE_BUILD_DIR + "' '" + self + "'";
    // The rig runs this bench again for each section; it is handed the same choice.
    for (const std::string& option : choice.options) command += " '" + option + "'";
    if (!choice.runs_without_frames()) command += " --frames-only";
    if (!choice.runs("blind_acks")) command += " --no-frames";
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0)
        std::printf("bench: program_exhaustion = not run (the rig did not start the program)\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Each figure is written as it is measured, also into a file or pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The attacking side may use every descriptor its hard limit allows; 21,000 connections
    // need more than many systems give by default, so the hard limit is raised where the
    // process may do so.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 65536) {
        rlimit raised{65536, 65536};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) getrlimit(RLIMIT_NOFILE, &rl);
    }
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    std::printf("bench: client_descriptor_limit = %llu\n", static_cast<unsigned long long>(rl.rlim_cur));

    if (argc > 1 && std::string_view(argv[1]) == "exhaustion") {
        choice.parse(argc, argv, 2);
        exhaust_harness();
        exhaust_program(argv[0]);
        return 0;
    }
    // The log section alone, against a server already running whose log is a file.
    if (argc > 4 && std::string_view(argv[1]) == "log-at") {
        const auto port = static_cast<unsigned short>(std::atoi(argv[3]));
        hostile_log(argv[4], static_cast<pid_t>(std::atoi(argv[2])), port,
                    bench_support::session_cookie(port));
        return 0;
    }
    if (argc > 4 &&
        (std::string_view(argv[1]) == "exhaustion-at" || std::string_view(argv[1]) == "frames-at")) {
        auto section = std::string_view(argv[1]) == "frames-at" ? exhaustion_with_frames : exhaustion;
        choice.parse(argc, argv, 5);
        section(argv[4], static_cast<pid_t>(std::atoi(argv[2])),
                static_cast<unsigned short>(std::atoi(argv[3])));
        return 0;
    }

    void* shared = mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    heap_in_use = new (shared) std::atomic<std::size_t>(0);

    auto server = bench_support::fork_with_report<Listening>([](auto& report) { run_server(report); });
    if (server.pid < 0) return 1;
    if (!server.report) {
        kill(server.pid, SIGTERM);
        return 1;
    }
    const pid_t pid = server.pid;
    const unsigned short port = server.report->port;
    std::printf("bench: server_descriptor_limit_cap = %zu connections\n", server.report->cap);
    // A session as a page gets one, with its first file.
    const std::string cookie = bench_support::session_cookie(port);
    std::this_thread::sleep_for(200ms);

    const int base_descriptors = descriptors(pid);
    std::printf("bench: server_rss_idle = %.1f MiB\n", rss_mib(pid));
    std::printf("bench: server_heap_idle = %.1f MiB\n", heap_mib());

    stalled_bodies(pid, port, cookie, base_descriptors);
    // Freed memory stays with the allocator for reuse: a second round does not add to it.
    stalled_bodies(pid, port, cookie, base_descriptors);
    unread_fonts(pid, port, base_descriptors);
    slow_connections(pid, port, base_descriptors);

    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    exhaust_harness();
    exhaust_program(argv[0]);
    return 0;
}
