#include "lib/realtime_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "orvale/unique_fd.h"

namespace image_tracker {
namespace {

// A bound datagram socket of the given family on its loopback address; invalid where the
// machine lacks that family.
struct LoopbackPeer {
    orvale::UniqueFd fd;
    std::string address;  // as the coordinator names it: host, colon, port
    explicit LoopbackPeer(int family) : fd(::socket(family, SOCK_DGRAM, 0)) {
        sockaddr_storage a{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(a);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof v4;
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            len = sizeof v6;
        }
        if (!fd.is_valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) {
            fd.reset();
            return;
        }
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        address = family == AF_INET
                      ? "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port))
                      : "[::1]:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port));
    }
};

// A loopback destination binds the socket to that same loopback address, port 0 (any); a peer
// cannot tell, since the kernel sends from the loopback address either way.
TEST(RealtimeSocket, LoopbackDestinationBindsTheLoopbackAddress) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        LoopbackPeer peer(family);
        if (!peer.fd.is_valid()) {
            ASSERT_EQ(family, AF_INET6) << "IPv4 loopback is always there";
            continue;
        }
        auto socket = RealtimeSocket::open(peer.address);
        ASSERT_TRUE(socket) << socket.error().to_text();
        ASSERT_TRUE(*socket);
        EXPECT_EQ((*socket)->kind(), RealtimeSocket::Kind::Udp);
        const sockaddr_storage local = (*socket)->local_address();
        ASSERT_EQ(local.ss_family, family);
        if (family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(local);
            EXPECT_EQ(ntohl(v4.sin_addr.s_addr), INADDR_LOOPBACK);
        } else {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(local);
            EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr));
        }
    }
}

}  // namespace
}  // namespace image_tracker
