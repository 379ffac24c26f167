#include "local_ros_starter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "image_tracker/image_queue.h"
#include "orvale/unique_fd.h"

namespace orvale {

namespace {

using image_tracker::ImageTrackerError;

// A UDP socket on the loopback address; a detached thread reads and drops what arrives. UDP,
// not a Unix datagram socket: when the reader falls behind, the kernel drops datagrams instead
// of failing the tracker's send. Returns its "127.0.0.1:<port>" address.
image_tracker::Result<std::string> open_discarding_sink() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.is_valid()) return orvale::fail(ImageTrackerError(orvale::IoError::from_errno(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return orvale::fail(ImageTrackerError(orvale::IoError::from_errno(errno)));
    }
    // The reader owns the socket for the rest of the process.
    std::thread([fd = std::move(fd)] {
        std::vector<char> buf(65536);
        for (;;) {
            if (::recv(fd.get(), buf.data(), buf.size(), 0) < 0 && errno != EINTR) return;
        }
    }).detach();
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

image_tracker::RosStarter local_ros_starter(std::optional<std::string> realtime_address) {
    return
        [realtime_address](const std::string& camera_name, const std::string&, std::uint32_t, std::uint32_t,
                           std::optional<std::uint8_t>) -> image_tracker::Result<image_tracker::RosStartup> {
            image_tracker::RosStartup out;
            out.ros_cam_name = camera_name;
            for (char& c : out.ros_cam_name)
                if (c == '-') c = '_';
            if (realtime_address) {
                out.realtime_address = *realtime_address;
            } else {
                out.realtime_address = ORVALE_TRY(open_discarding_sink());
            }
            auto [to_ros_tx, to_ros_rx] = image_tracker::ImageQueue::make();
            auto [from_ros_tx, from_ros_rx] = make_unbounded_channel<image_tracker::FromRosMessage>();
            out.tx_to_ros = std::move(to_ros_tx);
            out.rx_from_ros = std::move(from_ros_rx);
            // Takes the images meant for ROS and drops them; while it runs, the channel from ROS
            // stays open and empty.
            std::thread([rx = std::move(to_ros_rx), tx = std::move(from_ros_tx)]() mutable {
                using Outcome = image_tracker::ImageQueue::Outcome;
                while (rx->pop_for(std::chrono::hours(1)).outcome != Outcome::Disconnected) {
                }
            }).detach();
            return out;
        };
}

}  // namespace orvale
