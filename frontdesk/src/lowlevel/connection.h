// The open connections of one HTTP server: each accepted connection, counted against the cap on
// open connections, and the lists of those that may be closed to make room for a new one. On the
// event-loop thread only.
#pragma once

#include "orvale/asio.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "lowlevel/body_memory.h"

namespace frontdesk::detail {

// The address a peer is counted under: an IPv4 address (also when mapped into IPv6), or the /64
// network of an IPv6 address, since one IPv6 host commonly holds a whole /64.
std::string peer_group(const boost::asio::ip::tcp::socket& socket);

struct Connection;

// The completion token of a session step: the step's error lands in `ec` instead of being thrown.
inline auto with_ec(boost::system::error_code& ec) {
    return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

// Whether a step ended because its deadline passed; the stream has closed the socket then.
inline bool deadline_passed(const boost::system::error_code& ec) {
    return ec == boost::beast::error::timeout;
}

// Logs a step that ended because its deadline passed; any other outcome is not logged.
void log_if_deadline_passed(const boost::system::error_code& ec);

// The open connections of one server, for the cap; all touched on the event-loop thread only.
struct ConnectionBook {
    std::size_t open = 0;
    std::size_t max = 0;
    // Connections waiting for a request head, and connections receiving a request body, the
    // longest-waiting first: the ones closed to make room for a new connection.
    std::list<Connection*> waiting;
    std::list<Connection*> receiving;
    // Closes an event stream of the address that holds the most; false when none is open.
    std::function<bool()> evict_stream;
    // Told of every connection that ends, so that a burst of them gives its memory back.
    std::shared_ptr<MemoryReturn> memory_return;

    // Closes one connection to make room for a new one: the one that has waited longest for its
    // head, else the one whose body has been arriving longest, else an event stream; false when
    // none of these is open.
    bool evict_one();
};

// One accepted connection. Each step of its session sets the deadline of what it does next on
// the stream (expires_after) before it starts; when that deadline passes, the stream closes the
// socket and the step ends with beast::error::timeout.
struct Connection {
    Connection(boost::asio::ip::tcp::socket s, std::shared_ptr<ConnectionBook> b)
        : stream(std::move(s)), address(peer_group(stream.socket())), book(std::move(b)) {
        ++book->open;
    }
    ~Connection() {
        leave();
        release();
        if (book->memory_return) book->memory_return->connection_closed();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    boost::asio::ip::tcp::socket& socket() { return stream.socket(); }

    // Closes the socket at once: pending operations end with an error and the descriptor is
    // free for the next connection.
    void close() {
        boost::system::error_code ignored;
        socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        stream.close();
        release();
    }

    void start_waiting() { enter(book->waiting); }
    void start_receiving() { enter(book->receiving); }
    // Leaves the list of waiting or receiving connections.
    void leave() {
        if (listed_in) listed_in->erase(listed_at);
        listed_in = nullptr;
    }

    boost::beast::tcp_stream stream;
    const std::string address;  // the peer's address as it is counted (peer_group)

private:
    void enter(std::list<Connection*>& list) {
        if (listed_in == &list) return;
        leave();
        listed_at = list.insert(list.end(), this);
        listed_in = &list;
    }
    // The slot counts as free once the descriptor is closed.
    void release() {
        if (counted) --book->open;
        counted = false;
    }

    std::shared_ptr<ConnectionBook> book;
    std::list<Connection*>* listed_in = nullptr;
    std::list<Connection*>::iterator listed_at;
    bool counted = true;
};

}  // namespace frontdesk::detail
