/*
 * Reaches ROS services over plain sockets: the master is asked by XML-RPC where a service is
 * served, then that address is spoken to in TCPROS. Sockets are non-blocking, and connect, send
 * and recv wait through wait_ready, which is what makes deadlines work. The call_* functions
 * serialise their fields into a byte vector, pass it to ServiceClient::call and decode the body
 * that comes back. connect_coordinator ties this together at start-up, taking the services one
 * after another, and keeps three of the clients for later use. Failures travel as Result values,
 * which ORVALE_TRY hands to the caller early.
 */
#include "ros/coordinator_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <orvale/host_port.h>
#include <orvale/log.h>
#include <orvale/peer_log.h>
#include <orvale/unique_fd.h>

#include "ros/ros_log.h"
#include "ros/wire.h"

namespace image_tracker::roslink {

namespace {

using ros_side::ros_log;

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

ImageTrackerError ros_error(std::string text) {
    return ImageTrackerError(kind::RosClientError{std::move(text)});
}

// A failed system call as its errno and the system's text alone (no "(os error N)"), which is how
// the call failures below have always read.
ImageTrackerError system_error(int e) { return ImageTrackerError(orvale::IoError{e, std::strerror(e)}); }

// An I/O failure that has no error number of its own: a timeout, a closed connection.
ImageTrackerError io_text(std::string text) {
    return ImageTrackerError(orvale::IoError::custom(std::move(text)));
}

// A step's failure as the client library's error, whose text is "<context>: <the step's text>"
// (the step's text alone without a context).
template <class T>
Result<T> as_client_error(Result<T> step, std::string_view context = {}) {
    // Success passes through untouched. A failure keeps its text but loses its original kind, so
    // callers can't tell a WireError from an IoError afterwards; "timed out" with the context
    // "sending the request to X" becomes "sending the request to X: timed out".
    if (step) return step;
    std::string text = step.error().to_text();
    return orvale::fail(ros_error(context.empty() ? std::move(text) : std::string(context) + ": " + text));
}

// Waits until the descriptor is ready for `events`; without a deadline it waits as long as it
// takes.
Result<void> wait_ready(int fd, short events, Deadline deadline) {
    // The time left is worked out afresh on each pass, so a signal that interrupts poll doesn't
    // restart the wait.
    for (;;) {
        // A negative timeout makes poll wait without limit.
        int timeout_ms = -1;
        if (deadline) {
            // Rounded up, so 0.3 ms left becomes a 1 ms wait; rounded down it would be 0 and count
            // as expired too early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return orvale::fail(io_text("timed out"));
            // The upper bound of 2^30 ms keeps the cast within the range of int for a far
            // deadline.
            timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, timeout_ms);
        // Also true when poll reports an error or a hang-up. Ready therefore doesn't mean the
        // operation will succeed: the caller's next send or recv, or its SO_ERROR query, finds the
        // failure.
        if (r > 0) return {};
        if (r == 0) return orvale::fail(io_text("timed out"));
        if (errno != EINTR) return orvale::fail(system_error(errno));
    }
}

// Sends first and waits only when the socket's buffer is full, so the deadline matters only once a
// send would block. A send may take part of the data; `done` marks where the next one starts.
// Empty data succeeds without a system call.
Result<void> write_all(int fd, std::span<const std::uint8_t> data, Deadline deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed raises SIGPIPE, which
        // by default ends the process; with it the send fails with EPIPE and becomes an ordinary
        // error.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ORVALE_TRY(wait_ready(fd, POLLOUT, deadline));
        } else if (n < 0 && errno != EINTR) {
            return orvale::fail(system_error(errno));
        }
    }
    return {};
}

// Reads exactly `n` bytes; fewer (the peer closed) is an error.
Result<void> read_exact(int fd, std::uint8_t* out, std::size_t n, Deadline deadline) {
    // TCP keeps no message boundaries, so one recv may bring less than asked. On failure `out` may
    // already hold some of the bytes and must not be used.
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::recv(fd, out + done, n - done, 0);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
        } else if (r == 0) {
            // A recv of 0 bytes means the peer ended the stream. `n` bytes were promised by the
            // protocol, so this is a failure even when none had arrived yet.
            return orvale::fail(io_text("connection closed by the peer"));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ORVALE_TRY(wait_ready(fd, POLLIN, deadline));
        } else if (errno != EINTR) {
            return orvale::fail(system_error(errno));
        }
    }
    return {};
}

Result<std::uint32_t> read_u32(int fd, Deadline deadline) {
    std::uint8_t b[4];
    ORVALE_TRY(read_exact(fd, b, 4, deadline));
    // Little-endian, as ROS 1 sends integers: the bytes 00 01 00 00 give 256. Each byte is widened
    // to unsigned before its shift, because a top byte of 0x80 or more shifted by 24 would not fit
    // a signed int.
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

// A 32-bit length and that many bytes. The length is checked against `cap` first, and the buffer
// grows only as bytes arrive, so a peer that names a large length and sends little costs little.
Result<std::vector<std::uint8_t>> read_counted(int fd, std::size_t cap, std::string_view what,
                                               Deadline deadline) {
    const std::uint32_t len = ORVALE_TRY(read_u32(fd, deadline));
    // A length equal to the cap is accepted. The connection can't be used after this failure,
    // since the announced bytes are left unread.
    if (len > cap) {
        return orvale::fail(ImageTrackerError(
            kind::WireError{std::string(what) + " of " + std::to_string(len) +
                            " bytes is over the limit of " + std::to_string(cap) + " bytes"}));
    }
    // One mebibyte at a time: a length of 2.5 MiB is read as 1, 1 and 0.5 MiB, and a length of 0
    // returns an empty vector without another read.
    constexpr std::size_t kStep = 1u << 20;
    std::vector<std::uint8_t> out;
    while (out.size() < len) {
        std::size_t have = out.size();
        std::size_t step = std::min<std::size_t>(kStep, len - have);
        out.resize(have + step);
        // The chunks share one deadline, so it limits the whole read and not each piece.
        ORVALE_TRY(read_exact(fd, out.data() + have, step, deadline));
    }
    return out;
}

using orvale::HostPort;

// The address of the master or of a service: "host:port" or "[v6]:port", the port in digits.
std::optional<HostPort> peer_host_port(std::string_view s) {
    std::optional<HostPort> hp = orvale::parse_host_port(s);
    // There is no default port; an address without one is refused.
    if (!hp || hp->port.empty()) return std::nullopt;
    // A host is named, and a "[" is closed.
    if (!hp->bracketed && (hp->host.empty() || hp->host.front() == '[')) return std::nullopt;
    // all_of is true for an empty range, so this relies on the check for an empty port above. Only
    // the characters are checked here, not the range of the number.
    if (!std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return hp;
}

// Opens a TCP connection to the first resolved address that accepts.
Result<orvale::UniqueFd> connect_tcp(const HostPort& hp, Deadline deadline) {
    // Both IPv4 and IPv6 addresses are asked for, and AI_NUMERICSERV stops the port from being
    // looked up as a service name.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res) != 0 || !res) {
        if (res) ::freeaddrinfo(res);
        return orvale::fail(io_text("could not resolve to any addresses"));
    }
    // Frees the whole list on each way out. `res` stays usable for the walk below because `list`
    // outlives the loop.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
    // Holds the failure of the latest address tried, which is what the caller sees if none
    // accepts.
    ImageTrackerError last = io_text("could not resolve to any addresses");
    for (addrinfo* a = res; a; a = a->ai_next) {
        // SOCK_NONBLOCK is needed for the deadlines: on a blocking socket connect, send and recv
        // would wait in the kernel and not reach wait_ready. SOCK_CLOEXEC keeps the descriptor
        // from leaking into a program started by exec.
        orvale::UniqueFd fd(
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!fd.is_valid()) {
            last = system_error(errno);
            continue;
        }
        // On a non-blocking socket EINPROGRESS is the normal answer and means the handshake is
        // under way; other errors rule this address out.
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = system_error(errno);
                continue;
            }
            // The deadline is shared by the addresses and doesn't start again for each one.
            if (auto w = wait_ready(fd.get(), POLLOUT, deadline); !w) {
                last = std::move(w).error();
                continue;
            }
            // Writable only says that the connection attempt has ended. SO_ERROR tells how: 0 for
            // connected, otherwise the error number, such as ECONNREFUSED.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last = system_error(err);
                continue;
            }
        }
        // Small writes go out at once instead of being held back until earlier data is
        // acknowledged, which suits the short header and request exchanges.
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    return orvale::fail(std::move(last));
}

// The master's host and port from its address, read as the ROS client library reads it:
// "http://" or "rosrpc://", then "host:port"; a path after the port is ignored, since the
// library always posts to "/".
std::optional<HostPort> master_host_port(std::string_view uri) {
    if (uri.starts_with("http://"))
        uri.remove_prefix(7);
    else if (uri.starts_with("rosrpc://"))
        uri.remove_prefix(9);
    else
        return std::nullopt;
    return peer_host_port(uri.substr(0, uri.find('/')));
}

// One lookupService request to the master, all of it within `deadline`.
Result<LookupReply> master_lookup(const NodeIdentity& node, std::string_view service,
                                  Clock::time_point deadline) {
    auto target = master_host_port(node.master_uri);
    if (!target) return orvale::fail(ImageTrackerError::from_string("invalid master URI " + node.master_uri));
    const orvale::UniqueFd fd = ORVALE_TRY(connect_tcp(*target, deadline));
    std::string body = lookup_service_request(node.caller_id, service);
    // Content-Length counts the bytes of `body` alone. The request is built as one string so that
    // headers and body go out through one write_all.
    std::string request =
        "POST / HTTP/1.0\r\nHost: " + target->host + ":" + target->port +
        "\r\nUser-Agent: orvale\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    ORVALE_TRY(write_all(fd.get(), {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()},
                         deadline));
    // HTTP/1.0: the master closes the connection after its reply.
    std::string reply;
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n > 0) {
            // Checked before the append, so `reply` never grows past the cap, even by one buffer.
            if (reply.size() + static_cast<std::size_t>(n) > kMaxMasterReplyBytes) {
                return orvale::fail(
                    ImageTrackerError(kind::WireError{"reply of the master is over the limit of " +
                                                      std::to_string(kMaxMasterReplyBytes) + " bytes"}));
            }
            reply.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // The end of the stream is the end of the reply; no Content-Length is read here.
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ORVALE_TRY(wait_ready(fd.get(), POLLIN, deadline));
        } else if (errno != EINTR) {
            return orvale::fail(system_error(errno));
        }
    }
    // The parser is given everything received, HTTP status line and headers included, not just the
    // XML.
    return parse_lookup_reply(reply);
}

}  // namespace

// A single look-up without retries. Code 1 is the only success; for other codes the master's
// status text goes into the error.
Result<std::string> lookup_service(const NodeIdentity& node, std::string_view service,
                                   std::chrono::steady_clock::duration deadline) {
    LookupReply r = ORVALE_TRY(as_client_error(master_lookup(node, service, Clock::now() + deadline),
                                               "could not ask the ROS master at " + node.master_uri));
    if (r.code != 1) {
        return orvale::fail(
            ros_error("the ROS master knows no service " + std::string(service) + ": " + r.status));
    }
    // `r.uri` is a member, which a return doesn't move by itself; std::move avoids the copy.
    return std::move(r.uri);
}

Result<void> wait_for_service(const NodeIdentity& node, std::string_view service,
                              std::chrono::steady_clock::duration timeout,
                              std::chrono::steady_clock::duration reminder) {
    // Fractions are cut off, not rounded: 1.9 s prints as "1".
    const auto whole_seconds = [](std::chrono::steady_clock::duration d) {
        return std::to_string(
            static_cast<long long>(std::chrono::duration_cast<std::chrono::duration<double>>(d).count()));
    };
    const auto start = Clock::now();
    const auto end = start + timeout;
    bool waiting = false;
    // The total of the reminders logged so far, counted from the start of the wait.
    auto reminded = std::chrono::steady_clock::duration::zero();
    // At least one look-up is made, even with a zero timeout. Each may run until `end` or for one
    // second, whichever is later: with 60 s allowed and 59.8 s gone, it has until 60.8 s, so a
    // late look-up isn't cut off at once.
    for (;;) {
        // The master answers at once; a master that stalls is given no more than the wait's time.
        const LookupReply r = ORVALE_TRY(as_client_error(
            master_lookup(node, service, std::max(end, Clock::now() + std::chrono::seconds(1))),
            "could not ask the ROS master at " + node.master_uri));
        if (r.code == 1) return {};
        // -1 is the master's "no provider"; anything else is a failure of its own.
        if (r.code != -1) {
            return orvale::fail(
                ros_error("the ROS master failed to look up " + std::string(service) + ": " + r.status));
        }
        // Measured after the look-up, so a provider found just past the timeout still counts as
        // success.
        const auto waited = Clock::now() - start;
        if (waited > timeout) {
            return orvale::fail(ros_error("timed out after " + whole_seconds(timeout) +
                                          " s waiting for service " + std::string(service)));
        }
        // A wait of a minute without a word looks like a hang: say what the set-up waits for, and
        // that it still does while it lasts.
        if (!waiting) {
            waiting = true;
            SPDLOG_LOGGER_INFO(ros_log(),
                               "waiting up to {} s for ROS service {} (is the coordinator running?)",
                               whole_seconds(timeout), service);
        } else if (reminder > reminder.zero() && waited >= reminded + reminder) {
            // Moves on by one fixed step, not to `waited`, so the logged times stay at 10, 20, 30
            // s. If a slow look-up brings `waited` from 9 to 25 s, the 10 s line comes now and the
            // 20 s line on the next pass. A reminder of zero turns these lines off.
            reminded += reminder;
            SPDLOG_LOGGER_INFO(ros_log(), "still waiting for ROS service {}: {} s of {} s", service,
                               whole_seconds(reminded), whole_seconds(timeout));
        }
        std::this_thread::sleep_for(kWaitForServicePoll);
    }
}

// The address is looked up here and then kept. If the service moves to another address, a new
// client has to be created.
Result<ServiceClient> ServiceClient::create(const NodeIdentity& node, const ServiceId& service) {
    std::string address = ORVALE_TRY(lookup_service(node, service.name));
    return ServiceClient(node.caller_id, service, std::move(address));
}

// ServiceId holds string views, so the texts behind `service` must outlive the client; the
// constants in `services` point at literals and do.
ServiceClient::ServiceClient(std::string caller_id, ServiceId service, std::string address)
    : caller_id_(std::move(caller_id)), service_(service), address_(std::move(address)) {}

// Opens a connection, swaps headers, sends the request and reads a status byte and a counted body.
// No member changes and the socket closes on return, so a failed call leaves nothing behind for
// the next one.
Result<std::vector<std::uint8_t>> ServiceClient::call(std::span<const std::uint8_t> request) const {
    const std::string where = std::string(service_.name) + " at " + address_;
    if (!address_.starts_with("rosrpc://"))
        return orvale::fail(ros_error("invalid service address " + address_));
    auto hp = peer_host_port(std::string_view(address_).substr(9));
    if (!hp) return orvale::fail(ros_error("invalid service address " + address_));

    // Connecting and the header exchange happen before the coordinator does any work, so a
    // working peer finishes them at once; a deadline keeps a broken one from holding us.
    const Deadline handshake = Clock::now() + handshake_timeout_;
    // `handshake` is one point in time shared by the connect and both header steps, so a slow
    // connect leaves less for the rest.
    const orvale::UniqueFd fd =
        ORVALE_TRY(as_client_error(connect_tcp(*hp, handshake), "could not connect to " + where));

    // The ROS 1 service handshake: the md5sum lets the server refuse a client built from a
    // different service definition.
    auto header = encode_connection_header({{"callerid", caller_id_},
                                            {"md5sum", std::string(service_.md5sum)},
                                            {"service", std::string(service_.name)},
                                            {"type", std::string(service_.type)}});
    ORVALE_TRY(
        as_client_error(write_all(fd.get(), header, handshake), "sending the connection header to " + where));
    const std::vector<std::uint8_t> peer_bytes =
        ORVALE_TRY(as_client_error(read_counted(fd.get(), kMaxHeaderBytes, "connection header", handshake),
                                   "reading the connection header of " + where));
    const HeaderFields peer =
        ORVALE_TRY(as_client_error(parse_connection_header(peer_bytes), "connection header of " + where));
    // "callerid" decides whether the peer accepted us, so an "error" field next to one is not
    // looked at. Without it the peer's own text is passed on with no context added.
    if (!header_field(peer, "callerid")) {
        const std::string* e = header_field(peer, "error");
        return orvale::fail(
            ros_error(e ? lossy_utf8(*e) : "connection header of " + where + " has no callerid"));
    }

    // From here on the call waits as long as the coordinator takes to answer.
    std::vector<std::uint8_t> framed;
    // The 4 extra bytes are for the length that goes in front of the request.
    framed.reserve(request.size() + 4);
    BodyWriter(framed).bytes(request);
    // No deadline from here on; a lost connection still ends the wait with an error.
    ORVALE_TRY(as_client_error(write_all(fd.get(), framed, std::nullopt), "sending the request to " + where));
    // The reply starts with one status byte, nonzero for success. A counted block follows in both
    // cases, holding either the reply's fields or the error text, so it is read before the status
    // is acted on.
    std::uint8_t ok = 0;
    ORVALE_TRY(as_client_error(read_exact(fd.get(), &ok, 1, std::nullopt), "reading the reply of " + where));
    std::vector<std::uint8_t> body = ORVALE_TRY(
        as_client_error(read_counted(fd.get(), kMaxBodyBytes, ok ? "reply" : "error text", std::nullopt),
                        "reading the reply of " + where));
    if (!ok)
        return orvale::fail(ros_error(lossy_utf8({reinterpret_cast<const char*>(body.data()), body.size()})));
    return body;
}

void encode_ros_image(const RosImage& image, std::vector<std::uint8_t>& out) {
    // Fixed fields and length prefixes take 37 bytes: nine 4-byte numbers and one single byte. The
    // 49 leaves some room to spare, and the number affects only reallocation, not what is written.
    out.reserve(out.size() + 49 + image.header.frame_id.size() + image.encoding.size() + image.data.size());
    BodyWriter w(out);
    // The order of these writes is the wire format. TCPROS bodies carry no field names or tags, so
    // swapping two u32 fields would still decode, but into the wrong values.
    w.u32(image.header.seq);
    w.u32(image.header.stamp.sec);
    w.u32(image.header.stamp.nsec);
    w.string(image.header.frame_id);
    w.u32(image.height);
    w.u32(image.width);
    w.string(image.encoding);
    w.u8(image.is_bigendian);
    w.u32(image.step);
    w.bytes(image.data);
}

namespace {

// Takes a vector so that a request without fields can be passed as {}; it goes out as a bare
// length of 0.
Result<std::vector<std::uint8_t>> call_raw(const ServiceClient& client,
                                           const std::vector<std::uint8_t>& request) {
    return client.call(request);
}

// A reply of exactly one string.
Result<std::string> one_string(Result<std::vector<std::uint8_t>> body, std::string_view field) {
    // A failed call returns from here with its error unchanged; only decoding failures are turned
    // into client errors below.
    const std::vector<std::uint8_t> bytes = ORVALE_TRY(std::move(body));
    BodyReader r(bytes);
    // A body holding "1.2" is 03 00 00 00 31 2e 32: the length, then the characters. `field` names
    // the value for the reader.
    std::string s = ORVALE_TRY(as_client_error(r.string(field)));
    // Bytes left after the string mean the two sides disagree about the layout, so they fail the
    // call.
    ORVALE_TRY(as_client_error(r.finish()));
    return s;
}

// A reply without fields.
Result<void> no_fields(Result<std::vector<std::uint8_t>> body) {
    const std::vector<std::uint8_t> bytes = ORVALE_TRY(std::move(body));
    return as_client_error(BodyReader(bytes).finish());
}

}  // namespace

Result<std::string> call_get_version(const ServiceClient& client) {
    return one_string(call_raw(client, {}), "version");
}

// The strings are written in the order of the request's fields, which is not checked anywhere on
// this side.
Result<std::int32_t> call_register_new_camera(const ServiceClient& client, std::string_view ros_cam_name,
                                              std::string_view camera_json, std::string_view node_name,
                                              std::string_view host) {
    std::vector<std::uint8_t> req;
    BodyWriter w(req);
    w.string(ros_cam_name);
    w.string(camera_json);
    w.string(node_name);
    w.string(host);
    w.string("");
    const std::vector<std::uint8_t> body = ORVALE_TRY(call_raw(client, req));
    BodyReader r(body);
    // Read as signed, because connect_coordinator expects -1, which arrives as ff ff ff ff.
    const std::int32_t port = ORVALE_TRY(as_client_error(r.i32("port")));
    ORVALE_TRY(as_client_error(r.finish()));
    return port;
}

Result<std::string> call_get_and_clear_commands(const ServiceClient& client, std::string_view ros_cam_name) {
    std::vector<std::uint8_t> req;
    BodyWriter(req).string(ros_cam_name);
    return one_string(call_raw(client, req), "commands");
}

Result<void> call_set_image(const ServiceClient& client, std::string_view ros_cam_name,
                            const RosImage& image) {
    std::vector<std::uint8_t> req;
    BodyWriter w(req);
    w.string(ros_cam_name);
    w.u32(0);
    w.u32(0);
    // encode_ros_image appends through a writer of its own to the same vector, so the image
    // follows the name and the two numbers. It has to come after the writes through `w`.
    encode_ros_image(image, req);
    return no_fields(call_raw(client, req));
}

Result<void> call_log_message(const ServiceClient& client, std::string_view ros_cam_name, float time,
                              std::string_view text) {
    std::vector<std::uint8_t> req;
    BodyWriter w(req);
    w.string(ros_cam_name);
    w.f32(time);
    w.string(text);
    return no_fields(call_raw(client, req));
}

Result<std::string> call_get_listen_address(const ServiceClient& client) {
    return one_string(call_raw(client, {}), "listen address");
}

std::string register_camera_json(std::uint32_t width, std::uint32_t height,
                                 std::optional<std::uint8_t> bins) {
    // For 640 by 480 and bins 2 the text carries 1280 and 960, the size before binning. A bins
    // value of 0 is not replaced by 1 and gives zeros.
    std::uint32_t b = bins.value_or(1);
    return "{\"expected_trigger_framerate\":100.0,\"width\":" + std::to_string(width * b) +
           ",\"height\":" + std::to_string(height * b) + "}";
}

float log_message_time(std::chrono::system_clock::time_point now) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    auto secs = ns / 1'000'000'000;
    auto nsec = ns % 1'000'000'000;
    // Seconds and fraction are joined as double and narrowed once at the end. Near 1.7e9
    // neighbouring float32 values are 128 s apart, so 1,700,000,050 becomes 1,700,000,000.
    return static_cast<float>(static_cast<double>(secs) + static_cast<double>(nsec) * 1e-9);
}

Result<CoordinatorLink> connect_coordinator(const NodeIdentity& node, std::string_view ros_cam_name,
                                            std::string_view version, std::uint32_t width,
                                            std::uint32_t height, std::optional<std::uint8_t> bins,
                                            std::chrono::steady_clock::duration wait_timeout) {
    // Waits for the service and then looks it up again for its address, so each bind asks the
    // master at least twice. `wait_timeout` applies to each service separately, not to the set-up
    // as a whole.
    auto bind = [&](const ServiceId& s, bool log_wait) -> Result<ServiceClient> {
        if (log_wait) SPDLOG_LOGGER_DEBUG(ros_log(), "connecting to corvane (ROS service {})", s.name);
        ORVALE_TRY(wait_for_service(node, s.name, wait_timeout));
        return ServiceClient::create(node, s);
    };

    ServiceClient version_client = ORVALE_TRY(bind(services::get_version, true));
    const std::string coordinator_version = ORVALE_TRY(call_get_version(version_client));
    SPDLOG_LOGGER_INFO(ros_log(), "connected to corvane {}", orvale::peer_text(coordinator_version));

    ServiceClient register_client = ORVALE_TRY(bind(services::register_new_camera, false));
    const std::int32_t port = ORVALE_TRY(call_register_new_camera(
        register_client, ros_cam_name, register_camera_json(width, height, bins), node.caller_id, node.host));
    // -1 is the one accepted answer; another port ends the set-up although the registration call
    // itself succeeded.
    if (port != -1) return orvale::fail(ImageTrackerError::from_str("expected port -1"));

    // These two are bound but not called here, so a missing service shows up during set-up and not
    // at the first image or poll.
    ServiceClient commands_client = ORVALE_TRY(bind(services::get_and_clear_commands, false));
    ServiceClient image_client = ORVALE_TRY(bind(services::set_image, false));

    ServiceClient log_client = ORVALE_TRY(bind(services::log_message, false));
    // The first use of this client reports the version; the client is then kept in the link for
    // later messages.
    ORVALE_TRY(call_log_message(log_client, ros_cam_name, log_message_time(std::chrono::system_clock::now()),
                                "using pelnix2 " + std::string(version)));

    ServiceClient address_client = ORVALE_TRY(bind(services::get_listen_address, false));
    const std::string address_text = ORVALE_TRY(call_get_listen_address(address_client));
    // A reply that can't be read as an address fails with the parser's own error, without the
    // client-error wrapping used for the calls.
    const AddrInfo addr = ORVALE_TRY(read_listen_address(address_text));
    SPDLOG_LOGGER_DEBUG(ros_log(), "corvane listen_address {}", to_debug_text(addr));

    // The clients are moved out and must not be used after this; those for version, registration
    // and address end with this function.
    return CoordinatorLink{std::move(commands_client), std::move(image_client), std::move(log_client),
                           realtime_address_text(addr)};
}

}  // namespace image_tracker::roslink
