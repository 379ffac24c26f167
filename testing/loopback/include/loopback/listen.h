// A listening TCP socket on 127.0.0.1, for peers that tests and benchmarks run in their own
// process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace loopback {

// Binds the TCP socket `fd` to a port of the system's choice on 127.0.0.1 and listens with
// `backlog`; returns the port.
inline std::uint16_t listen_on_loopback(int fd, int backlog) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace loopback
