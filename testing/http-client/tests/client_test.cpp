// The client's reads against a server end whose bytes the test writes itself: a record (a
// response, a chunk, an event) that has only partly come when a read gives up is left whole for
// the next read, wherever it is cut. And the port picks that servers under test are started on.
#include "http_test_client/client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback/listen.h"

namespace http_test_client {
namespace {

using namespace std::chrono_literals;

// The server end of one loopback connection.
class Peer {
public:
    Peer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        port_ = loopback::listen_on_loopback(listener_.get(), 1);
    }
    std::uint16_t port() const { return port_; }
    void accept() { conn_.reset(::accept(listener_.get(), nullptr, nullptr)); }
    void send(const std::string& bytes) {
        if (bytes.empty()) return;
        ASSERT_EQ(::send(conn_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void close() { conn_.reset(); }

private:
    orvale::UniqueFd listener_, conn_;
    std::uint16_t port_ = 0;
};

struct CutCase {
    const char* name;
    std::string head;  // sent whole and read first (none when empty)
    std::string body;  // the records, cut at every byte
    // The next record as text, none when the read gives up.
    std::function<std::optional<std::string>(Connection&, std::chrono::milliseconds)> read;
    std::vector<std::string> records;
    bool close_after = false;  // the server closes once all of `body` is sent
};

std::optional<std::string> next_chunk(Connection& c, std::chrono::milliseconds timeout) {
    return c.read_chunk(timeout);
}

std::optional<std::string> next_event(Connection& c, std::chrono::milliseconds timeout) {
    c.set_timeout(timeout);
    return c.next_event();
}

std::optional<std::string> next_response(Connection& c, std::chrono::milliseconds timeout) {
    const Response r = c.read_response(timeout);
    if (r.status == 0) return std::nullopt;
    return std::to_string(r.status) + " " + r.body;
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The bytes up to the cut come first, and the reads take what is whole of them until one gives
// up; then the rest comes, and the reads go on: every record comes out whole, once and in order.
TEST(Connection, ARecordCutShortIsLeftWholeForTheNextRead) {
    const CutCase cases[] = {
        {"chunks",
         kChunkedHead,
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         next_chunk,
         {"hello", " world", ""}},
        // The third event is split over two chunks.
        {"events",
         kChunkedHead,
         "f\r\ndata: {\"a\":1}\n\n\r\nf\r\ndata: {\"b\":2}\n\n\r\n9\r\ndata: {\"c\r\n6\r\n\":3}\n\n\r\n",
         next_event,
         {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}},
        {"responses",
         "",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
         "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         next_response,
         {"200 hello", "201 abcde"}},
        // The last body has neither framing: it ends at the close, which comes after all of it.
        {"a body ended by the close",
         "",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello",
         next_response,
         {"200 hi", "200 hello"},
         true},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
            SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
            Peer peer;
            Connection conn(peer.port());
            ASSERT_TRUE(conn.connected());
            peer.accept();
            if (!c.head.empty()) {
                ASSERT_NO_FATAL_FAILURE(peer.send(c.head));
                ASSERT_EQ(conn.read_head().status, 200);
            }
            ASSERT_NO_FATAL_FAILURE(peer.send(c.body.substr(0, cut)));
            std::vector<std::string> got;
            while (auto r = c.read(conn, 20ms)) got.push_back(*r);
            ASSERT_NO_FATAL_FAILURE(peer.send(c.body.substr(cut)));
            if (c.close_after) peer.close();
            while (got.size() < c.records.size()) {
                auto r = c.read(conn, 5s);
                if (!r) break;
                got.push_back(*r);
            }
            EXPECT_EQ(got, c.records);
        }
    }
}

// A server is started on a picked port a moment after the pick, while the tests beside pick ports
// of their own. Every pick tries a port with a bind that fails while anything holds it: that bind
// must fail on a port picked a moment ago, and the server the port is for must still get it.
TEST(FreePort, APickedPortIsKeptFromOtherPicksAndItsServerGetsIt) {
    const std::uint16_t port = free_port();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const auto* address = reinterpret_cast<const sockaddr*>(&a);

    {
        const orvale::UniqueFd other_pick(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        errno = 0;
        EXPECT_EQ(::bind(other_pick.get(), address, sizeof a), -1);
        EXPECT_EQ(errno, EADDRINUSE);
    }

    const orvale::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ASSERT_EQ(::setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(::bind(server.get(), address, sizeof a), 0) << "errno " << errno;
    ASSERT_EQ(::listen(server.get(), 1), 0);
    Connection conn(port);
    EXPECT_TRUE(conn.connected());
    EXPECT_TRUE(orvale::UniqueFd(::accept(server.get(), nullptr, nullptr)).is_valid());
}

}  // namespace
}  // namespace http_test_client
