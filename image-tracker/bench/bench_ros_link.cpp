// Coordinator link figures: the set_image round trip of a full frame against the test coordinator
// (a Python process, whose own reading dominates) and against a minimal peer in this process
// (the client's own cost), and the round trip of one command poll.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <loopback/listen.h>
#include <orvale/unique_fd.h>
#include <ros_fixture/ros_fixture.h>

#include "bench_ros_side.h"
#include "ros/coordinator_client.h"

namespace {

using namespace image_tracker;
using namespace image_tracker::roslink;
using Clock = std::chrono::steady_clock;

// time_calls runs one call repeatedly on the main thread, sorts the durations and returns the two
// percentiles held here. main uses it first for set_image against the coordinator, then for the
// same image against LocalPeer, then for the command poll, and finishes with bench_ros_side on the
// same master and coordinator. A failed call ends the process with status 1, so no printed figure
// includes one.
struct Stats {
    double median_ms;
    double p99_ms;
};

// The result of call must test true on success. n must be at least 1, because the percentile
// lookup indexes the samples.
template <class F>
Stats time_calls(int n, F&& call) {
    std::vector<double> ms;
    ms.reserve(n);
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        if (!call()) {
            std::fprintf(stderr, "call failed\n");
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 100 samples, q = 0.99 gives index 99, the slowest call; with 200 it gives 198, the
    // second slowest. The min keeps the index inside the vector.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {at(0.5), at(0.99)};
}

// recv may return fewer bytes than asked, so this loops until n have arrived. A closed connection
// or an error gives false; n = 0 succeeds without reading.
bool read_all(int fd, void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
        auto r = ::recv(fd, b, n, 0);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A minimal TCPROS service peer in this process: answers every call at once with an empty
// reply, so the round trip shows the client's own cost without the test coordinator's.
class LocalPeer {
public:
    // The socket listens before the thread starts, so address() is valid once construction ends
    // and early connections wait in the backlog.
    LocalPeer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        port_ = loopback::listen_on_loopback(fd_.get(), 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalPeer() {
        // Wakes the accept; the listening socket closes with fd_.
        ::shutdown(fd_.get(), SHUT_RDWR);
        // Joining before the members are destroyed keeps fd_ open while serve still uses it.
        thread_.join();
    }
    std::string address() const { return "rosrpc://127.0.0.1:" + std::to_string(port_); }

private:
    // Handles one call per connection, in order: header in, header out, request in, reply out,
    // close.
    void serve() {
        std::vector<char> buf;
        for (;;) {
            const orvale::UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
            if (!conn.is_valid()) return;
            const int c = conn.get();
            std::uint32_t len = 0;
            if (read_all(c, &len, 4)) {
                buf.resize(len);
                if (read_all(c, buf.data(), len)) {
                    const char field[] = "callerid=/peer";
                    // The field has 14 characters without its terminator, so flen is 14, hlen is
                    // 18 and 22 bytes are sent.
                    std::uint32_t flen = sizeof field - 1, hlen = flen + 4;
                    std::string out(reinterpret_cast<char*>(&hlen), 4);
                    out.append(reinterpret_cast<char*>(&flen), 4);
                    out.append(field, flen);
                    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
                    if (read_all(c, &len, 4)) {
                        buf.resize(len);
                        if (read_all(c, buf.data(), len)) {
                            // A success byte of 1, then a four-byte body length of zero.
                            const char ok[5] = {1, 0, 0, 0, 0};
                            ::send(c, ok, 5, MSG_NOSIGNAL);
                        }
                    }
                }
            }
        }
    }
    orvale::UniqueFd fd_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace

int main() {
    ros_fixture::RosMaster master;
    ros_fixture::TestCoordinator coord(master);
    NodeIdentity node{master.uri(), "/image_tracker_brisca_pelnix", "127.0.0.1"};

    auto image_client = ServiceClient::create(node, services::set_image);
    auto poll_client = ServiceClient::create(node, services::get_and_clear_commands);
    if (!image_client || !poll_client) {
        std::fprintf(stderr, "no coordinator\n");
        return 1;
    }

    RosImage im;
    im.width = 1280;
    im.height = 1024;
    im.encoding = "mono8";
    im.step = 1280;
    im.data.assign(std::size_t(1280) * 1024, 0);
    // The cast wraps modulo 256: pixel 19 is 247, pixel 20 is 4.
    for (std::size_t i = 0; i < im.data.size(); ++i) im.data[i] = static_cast<std::uint8_t>(i * 13);

    auto set_image = time_calls(100, [&] { return bool(call_set_image(*image_client, "bench_cam", im)); });
    std::printf("bench: set_image_round_trip_median_1280x1024 = %.2f ms\n", set_image.median_ms);
    std::printf("bench: set_image_round_trip_p99_1280x1024 = %.2f ms\n", set_image.p99_ms);

    {
        // The block ends the peer's thread before the poll is timed.
        LocalPeer peer;
        ServiceClient local("/image_tracker_brisca_pelnix", services::set_image, peer.address());
        auto own = time_calls(200, [&] { return bool(call_set_image(local, "bench_cam", im)); });
        std::printf("bench: set_image_round_trip_local_peer_median_1280x1024 = %.2f ms\n", own.median_ms);
        std::printf("bench: set_image_round_trip_local_peer_p99_1280x1024 = %.2f ms\n", own.p99_ms);
    }

    // rx is not read; holding it keeps the receiving end open while periodic_update uses tx.
    auto [tx, rx] = orvale::make_unbounded_channel<FromRosMessage>();
    auto poll = time_calls(200, [&] { return bool(periodic_update(*poll_client, "bench_cam", tx)); });
    std::printf("bench: command_poll_round_trip_median = %.2f ms\n", poll.median_ms);
    std::printf("bench: command_poll_round_trip_p99 = %.2f ms\n", poll.p99_ms);
    // Runs last because the ROS worker it starts polls the coordinator for the rest of the
    // process's life.
    return bench_ros_side(master, coord);
}
