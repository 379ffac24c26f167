// The connected datagram socket on which the realtime datagrams leave.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "image_tracker/error.h"
#include "orvale/unique_fd.h"

namespace image_tracker {

class RealtimeSocket {
public:
    enum class Kind { Udp, UnixDatagram };

    // From the destination text: "file://<path>" gives a Unix datagram socket connected to the
    // path; "<host>:<port>" a UDP socket connected to the first address that accepts. Nothing
    // when the host resolves to no address. Failures are IoError kinds.
    static Result<std::optional<RealtimeSocket>> open(std::string_view address);

    // One send of the whole buffer: the number of bytes taken, or the system's error as IoError.
    Result<std::size_t> send(std::span<const std::uint8_t> bytes) const;

    Kind kind() const { return kind_; }
    int fd() const { return fd_.get(); }
    // The local address the socket is bound to.
    sockaddr_storage local_address() const;

private:
    RealtimeSocket(orvale::UniqueFd fd, Kind kind) : fd_(std::move(fd)), kind_(kind) {}
    orvale::UniqueFd fd_;
    Kind kind_;
};

}  // namespace image_tracker
