#include "lib/realtime_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "orvale/host_port.h"
#include "orvale/parse_int.h"

namespace image_tracker {
namespace {

ImageTrackerError io_errno(int e) { return ImageTrackerError(orvale::IoError::from_errno(e)); }
ImageTrackerError io_custom(std::string text) {
    return ImageTrackerError(orvale::IoError::custom(std::move(text)));
}

// A send that waits longer than a microsecond on a full socket fails instead.
Result<void> set_send_timeout(int fd) {
    // Zero seconds and one microsecond: an all-zero timeval would mean no timeout at all, and
    // sends could block forever.
    timeval tv{0, 1};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return orvale::fail(io_errno(errno));
    return {};
}

using Addrs = std::vector<sockaddr_storage>;

// The addresses of "host:port": a numeric address ("1.2.3.4:5", "[::1]:5") directly, else the
// host looked up by the resolver.
Result<Addrs> resolve(std::string_view text) {
    const std::optional<orvale::HostPort> parts = orvale::parse_host_port(text);
    if (!parts) return orvale::fail(io_custom("invalid socket address"));
    // The port is digits only, at most 65535; unlike the command line, no "+" sign.
    if (parts->port.starts_with('+') || !orvale::parse_unsigned<std::uint16_t>(parts->port))
        return orvale::fail(io_custom("invalid port value"));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &res);
    if (rc != 0) {
        // With EAI_SYSTEM the real cause is in errno, not in the resolver's own code.
        if (rc == EAI_SYSTEM) return orvale::fail(io_errno(errno));
        return orvale::fail(
            io_custom("failed to lookup address information: " + std::string(::gai_strerror(rc))));
    }
    Addrs out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        // addr_len and local_for take whatever is not AF_INET for IPv6, so other families must be
        // dropped here.
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
        sockaddr_storage ss{};
        std::memcpy(&ss, p->ai_addr, p->ai_addrlen);
        out.push_back(ss);
    }
    ::freeaddrinfo(res);
    return out;
}

socklen_t addr_len(const sockaddr_storage& a) {
    return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Port 0 and, for a loopback destination, the same loopback address; else the unspecified
// address of the family.
sockaddr_storage local_for(const sockaddr_storage& dest) {
    // Zeroed storage already means port 0, which lets the kernel pick a port at bind, and the
    // unspecified address.
    sockaddr_storage local{};
    local.ss_family = dest.ss_family;
    if (dest.ss_family == AF_INET) {
        const auto& d = reinterpret_cast<const sockaddr_in&>(dest);
        auto& l = reinterpret_cast<sockaddr_in&>(local);
        if ((ntohl(d.sin_addr.s_addr) >> 24) == 127) l.sin_addr = d.sin_addr;
    } else {
        const auto& d = reinterpret_cast<const sockaddr_in6&>(dest);
        auto& l = reinterpret_cast<sockaddr_in6&>(local);
        if (IN6_IS_ADDR_LOOPBACK(&d.sin6_addr)) l.sin6_addr = d.sin6_addr;
    }
    return local;
}

}  // namespace

Result<std::size_t> RealtimeSocket::send(std::span<const std::uint8_t> bytes) const {
    // The socket is connected, so no destination is passed. MSG_NOSIGNAL turns a broken connection
    // into an errno value instead of a SIGPIPE; an expired send timeout also arrives here as an
    // error.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return orvale::fail(io_errno(errno));
    return static_cast<std::size_t>(n);
}

sockaddr_storage RealtimeSocket::local_address() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    return ss;
}

Result<std::optional<RealtimeSocket>> RealtimeSocket::open(std::string_view address) {
    constexpr std::string_view file_prefix = "file://";
    if (address.substr(0, file_prefix.size()) == file_prefix) {
        std::string_view path = address.substr(file_prefix.size());
        orvale::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd.is_valid()) return orvale::fail(io_errno(errno));
        ORVALE_TRY(set_send_timeout(fd.get()));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The path must leave at least one byte of sun_path free for its terminating NUL.
        if (path.size() >= sizeof sa.sun_path) {
            const bool abstract = !path.empty() && path.front() == '\0';
            if (abstract && path.size() > sizeof sa.sun_path) {
                return orvale::fail(io_custom("path must be no longer than SUN_LEN"));
            }
            return orvale::fail(io_custom("path must be shorter than SUN_LEN"));
        }
        std::memcpy(sa.sun_path, path.data(), path.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        // A file system path counts its terminating NUL, already present because `sa` is zeroed; a
        // name starting with NUL is measured by its bytes alone. With sun_path at offset 2,
        // "/tmp/a" gives 2 + 6 + 1 = 9.
        if (!path.empty() && path.front() != '\0') len += 1;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0)
            return orvale::fail(io_errno(errno));
        return std::optional<RealtimeSocket>(RealtimeSocket(std::move(fd), Kind::UnixDatagram));
    }

    Addrs first = ORVALE_TRY(resolve(address));
    // No usable address at this point is not an error: the caller gets an empty optional, and the
    // tracker then runs without sending datagrams.
    if (first.empty()) return std::optional<RealtimeSocket>();
    const sockaddr_storage local = local_for(first.front());
    orvale::UniqueFd fd(::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.is_valid()) return orvale::fail(io_errno(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), addr_len(local)) != 0) {
        return orvale::fail(io_errno(errno));
    }
    ORVALE_TRY(set_send_timeout(fd.get()));
    // The destination is looked up again for the connect, and each address tried in turn.
    Addrs targets = ORVALE_TRY(resolve(address));
    // Unlike the first lookup, an empty result here is a failure.
    if (targets.empty()) return orvale::fail(io_custom("could not resolve to any addresses"));
    int last = 0;
    for (const auto& t : targets) {
        // Connecting a UDP socket only fixes its peer and sends nothing, so success does not show
        // that anyone is listening. The socket keeps the family of the first lookup, so a target
        // of the other family can fail here and the next is tried.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&t), addr_len(t)) == 0) {
            return std::optional<RealtimeSocket>(RealtimeSocket(std::move(fd), Kind::Udp));
        }
        // Saved at once, since the next connect may overwrite errno; the error reported is that of
        // the last address tried.
        last = errno;
    }
    return orvale::fail(io_errno(last));
}

}  // namespace image_tracker
