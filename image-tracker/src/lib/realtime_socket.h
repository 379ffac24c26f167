// The connected datagram socket on which the realtime datagrams leave.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "image_tracker/error.h"

namespace image_tracker {

class RealtimeSocket {
public:
    enum class Kind { Udp, UnixDatagram };

    // From the destination text: "file://<path>" gives a Unix datagram socket connected to the
    // path; "<host>:<port>" a UDP socket connected to the first address that accepts. Nothing
    // when the host resolves to no address. Failures are IoError kinds.
    static Result<std::optional<RealtimeSocket>> open(std::string_view address);

    RealtimeSocket(RealtimeSocket&& o) noexcept : fd_(o.fd_), kind_(o.kind_) { o.fd_ = -1; }
    RealtimeSocket& operator=(RealtimeSocket&& o) noexcept;
    RealtimeSocket(const RealtimeSocket&) = delete;
    RealtimeSocket& operator=(const RealtimeSocket&) = delete;
    ~RealtimeSocket();

    // One send of the whole buffer: the number of bytes taken, or the system's error as IoError.
    Result<std::size_t> send(std::span<const std::uint8_t> bytes) const;

    Kind kind() const { return kind_; }
    int fd() const { return fd_; }
    // The local address the socket is bound to.
    sockaddr_storage local_address() const;

private:
    RealtimeSocket(int fd, Kind kind) : fd_(fd), kind_(kind) {}
    int fd_;
    Kind kind_;
};

}  // namespace image_tracker
