// Peers that stall, flood or send what a browser never would: deadlines, the connection cap,
// the accept loop without descriptors, chunked framing, request smuggling and odd targets.
#include "frontdesk/server.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lowlevel/server_probe.h"
#include "test_support.h"

namespace frontdesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Deadlines short enough for tests.
Served::Options quick_deadlines() {
    Served::Options o;
    o.limits.head_timeout = 300ms;
    o.limits.body_timeout = 300ms;
    o.limits.idle_timeout = 300ms;
    o.limits.write_timeout = 300ms;
    return o;
}

std::size_t open_connections(Served& served) {
    std::size_t n = 0;
    served.on_loop([&] { n = served.server().connection_count(); });
    return n;
}

// Waits until the server counts `n` open connections.
bool wait_for_connections(Served& served, std::size_t n, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (open_connections(served) != n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The bytes of storage that request bodies hold now; a body's storage is held until its request
// is done.
std::size_t body_memory_held(Served& served) {
    std::size_t held = 0;
    served.on_loop([&] { held = detail::ServerProbe::body_memory_held(served.server()); });
    return held;
}

// Waits until the bodies being received hold at least `bytes`.
bool wait_for_body_memory(Served& served, std::size_t bytes) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (body_memory_held(served) < bytes) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(Deadlines, StalledPeersAreClosed) {
    Served served(quick_deadlines());
    // A plain variable: the cases capture it, which clang 14 does not allow for a structured binding.
    const std::string cookie = served.new_session().first;
    struct Case {
        const char* what;
        std::function<void(Client&)> act;
    };
    const Case cases[] = {
        {"silent after connecting", [](Client&) {}},
        {"head cut short", [](Client& c) { c.write("GET /index.html HTTP/1.1\r\nHost: lo"); }},
        {"head dripped one byte at a time",
         [](Client& c) {
             const std::string head =
                 "GET /index.html HTTP/1.1\r\nHost: localhost\r\nX-Slow: 1234567890\r\n\r\n";
             for (char ch : head) {
                 c.write(std::string(1, ch));
                 std::this_thread::sleep_for(20ms);
             }
         }},
        {"body held back",
         [cookie](Client& c) {
             c.write("POST /callback HTTP/1.1\r\nHost: localhost\r\n" + cookie +
                     "\r\nContent-Length: 100\r\n\r\n{\"name\"");
         }},
        {"idle after a request",
         [](Client& c) {
             c.send_request("GET", "/index.html");
             EXPECT_EQ(c.read_response().status, 200);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(served.port());
        c.act(client);
        EXPECT_TRUE(client.closed_by_server(3s));
        EXPECT_TRUE(wait_for_connections(served, 0));
    }
}

TEST(Deadlines, ResponseThatIsNeverReadIsAbandoned) {
    Served served(quick_deadlines());
    Client client(served.port(), 5s, 4096);
    client.send_request("GET", "/big.bin");
    EXPECT_TRUE(wait_for_connections(served, 1));
    // Not reading at all; the write deadline ends the connection and frees its response.
    EXPECT_TRUE(wait_for_connections(served, 0, 3s));
}

TEST(Deadlines, PromptPeersAreServedPastEveryDeadline) {
    auto o = quick_deadlines();
    o.limits.idle_timeout = 1s;
    Served served(o);
    Client client(served.port());
    // Five requests over more than the idle time-out, each well within it, on one connection.
    // (The first request's head is due within the head deadline of the connection's start.)
    for (int i = 0; i < 5; ++i) {
        if (i > 0) std::this_thread::sleep_for(300ms);
        client.send_request("GET", "/index.html");
        EXPECT_EQ(client.read_response().status, 200);
    }
    // A callback body on the same connection is read and answered too.
    auto [cookie, key] = served.new_session();
    client.send_request("POST", "/callback", {cookie}, R"({"name":"a","args":null})");
    EXPECT_EQ(client.read_response().status, 200);
}

TEST(Deadlines, EventStreamsHaveNone) {
    Served served(quick_deadlines());
    Client client(served.port());
    client.send_request("GET", "/orvale-events", {"Accept: text/event-stream"});
    EXPECT_EQ(client.read_head().status, 200);
    ASSERT_TRUE(client.read_chunk());
    EXPECT_FALSE(client.closed_by_server(1s));
    served.modify([](TestState& s) { ++s.counter; });
    EXPECT_TRUE(client.read_chunk());
}

// An event stream opened from the loopback address `from`, its head read.
std::unique_ptr<Client> open_stream(Served& served, const char* from, const std::string& cookie = {}) {
    auto c = std::make_unique<Client>(served.port(), 5s, 0, from);
    std::vector<std::string> headers{"Accept: text/event-stream"};
    if (!cookie.empty()) headers.push_back(cookie);
    c->send_request("GET", "/orvale-events", headers);
    c->read_head();
    return c;
}

std::size_t open_streams(Served& served) {
    std::size_t n = 0;
    served.on_loop([&] { n = served.server().event_stream_count(); });
    return n;
}

TEST(ConnectionCap, NewConnectionClosesTheOneWaitingLongestForItsRequest) {
    auto o = quick_deadlines();
    o.limits.head_timeout = 10s;
    o.limits.max_connections = 3;
    Served served(o);
    EXPECT_EQ(served.server().max_connections(), 3u);
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<Client>(served.port()));
        ASSERT_TRUE(wait_for_connections(served, static_cast<std::size_t>(i + 1)));
    }
    silent[1]->write("GET /index.html HTTP/1.1\r\n");  // half a head still waits for the rest
    auto r = request(served.port(), "GET", "/index.html");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(silent[0]->closed_by_server(2s));
    EXPECT_FALSE(silent[1]->closed_by_server(100ms));
    EXPECT_FALSE(silent[2]->closed_by_server(100ms));
}

TEST(ConnectionCap, WhenEveryConnectionIsServedTheNewOneIsClosed) {
    Served::Options o;
    o.limits.max_connections = 2;
    o.listener_capacity = 1;
    Served served(o);
    const std::string cookie = served.new_session().first;
    const std::string callback = R"({"name":"a","args":null})";
    // The listener's channel takes one callback and is never drained: the next two wait in the
    // service for room, so both connections are being served. Each one's body stays held until
    // its request is done: the memory held grows once the server has read it.
    Client first(served.port());
    first.send_request("POST", "/callback", {cookie, "Connection: close"}, callback);
    EXPECT_EQ(first.read_response().status, 200);
    EXPECT_TRUE(wait_for_connections(served, 0));
    std::vector<std::unique_ptr<Client>> posting;
    for (int i = 0; i < 2; ++i) {
        const std::size_t held = body_memory_held(served);
        posting.push_back(std::make_unique<Client>(served.port()));
        posting.back()->send_request("POST", "/callback", {cookie}, callback);
        ASSERT_TRUE(wait_for_connections(served, static_cast<std::size_t>(i + 1)));
        ASSERT_TRUE(wait_for_body_memory(served, held + 1)) << "callback " << i << " was never read";
    }
    Client late(served.port());
    late.send_request("GET", "/index.html");
    EXPECT_EQ(late.read_response().status, 0);
    EXPECT_TRUE(late.closed_by_server());
    // Taking the callbacks lets the waiting deliveries finish and their answers go out.
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (int taken = 0; taken < 3 && std::chrono::steady_clock::now() < until;) {
        if (served.listeners[0].try_recv()) {
            ++taken;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    for (auto& c : posting) EXPECT_EQ(c->read_response().status, 200);
    posting.clear();
    EXPECT_TRUE(wait_for_connections(served, 0));
    EXPECT_EQ(request(served.port(), "GET", "/index.html").status, 200);
}

TEST(ConnectionCap, AFullCapClosesTheOldestBodyThenAStreamOfTheBusiestAddress) {
    Served::Options o;
    o.limits.max_connections = 4;
    o.limits.max_event_streams = 4;
    Served served(o);
    const std::string cookie = served.new_session().first;
    const std::string posting_head =
        "POST /callback HTTP/1.1\r\nHost: localhost\r\n" + cookie + "\r\nContent-Length: 100\r\n\r\n{";
    // A request from a fifth address, answered only if the cap makes room.
    auto late_request = [&] {
        Client late(served.port(), 5s, 0, "127.0.0.5");
        late.send_request("GET", "/index.html", {"Connection: close"});
        return late.read_response().status;
    };
    // Two bodies still arriving and two streams: a page's, and one of a busier address.
    std::vector<std::unique_ptr<Client>> bodies;
    for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
        bodies.push_back(std::make_unique<Client>(served.port(), 5s, 0, from));
        bodies.back()->write(posting_head);
        ASSERT_TRUE(wait_for_connections(served, bodies.size()));
    }
    auto page = open_stream(served, "127.0.0.2");
    ASSERT_TRUE(page->next_event());
    std::vector<std::unique_ptr<Client>> busy;
    busy.push_back(open_stream(served, "127.0.0.1"));
    ASSERT_TRUE(busy.back()->next_event());
    ASSERT_TRUE(wait_for_connections(served, 4));
    std::this_thread::sleep_for(100ms);

    EXPECT_EQ(late_request(), 200);
    EXPECT_TRUE(bodies[0]->closed_by_server(2s)) << "the body that has been arriving longest";
    EXPECT_TRUE(wait_for_connections(served, 3));

    busy.push_back(open_stream(served, "127.0.0.1"));
    ASSERT_TRUE(busy.back()->next_event());
    ASSERT_TRUE(wait_for_connections(served, 4));
    EXPECT_EQ(late_request(), 200);
    EXPECT_TRUE(bodies[1]->closed_by_server(2s)) << "a body goes before any stream";
    EXPECT_TRUE(wait_for_connections(served, 3));

    busy.push_back(open_stream(served, "127.0.0.1"));
    ASSERT_TRUE(busy.back()->next_event());
    ASSERT_TRUE(wait_for_connections(served, 4));
    EXPECT_EQ(late_request(), 200);
    EXPECT_TRUE(busy[2]->closed_by_server(2s)) << "the youngest stream of the address holding the most";
    EXPECT_TRUE(wait_for_connections(served, 3));
    for (auto* c : {page.get(), busy[0].get(), busy[1].get()}) EXPECT_FALSE(c->closed_by_server(50ms));
}

TEST(EventStreamCaps, AFloodFromOneAddressLeavesOtherPagesTheirStreamsAndEveryoneTheirPages) {
    Served::Options o;
    o.limits.max_connections = 40;
    o.limits.max_event_streams_per_address = 8;
    Served served(o);
    EXPECT_EQ(served.server().max_event_streams(), 20u);
    auto page = open_stream(served, "127.0.0.2");
    ASSERT_TRUE(page->next_event());
    // Far more streams than connections, from one address, each kept open and never read.
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 100; ++i) flood.push_back(open_stream(served, "127.0.0.1"));
    EXPECT_LE(open_streams(served), 9u);
    EXPECT_FALSE(flood.back()->closed_by_server(50ms));
    EXPECT_TRUE(flood[flood.size() - 2]->closed_by_server(1s))
        << "the youngest stream of the flood gives way";
    // The other address keeps its live stream.
    served.modify([](TestState& s) { ++s.counter; });
    EXPECT_TRUE(page->next_event());
    EXPECT_FALSE(page->closed_by_server(50ms));
    // A page on the flooding address still gets its files, its callbacks answered and a stream.
    auto [cookie, key] = served.new_session();
    Client same(served.port(), 5s, 0, "127.0.0.1");
    same.send_request("GET", "/index.html");
    EXPECT_EQ(same.read_response().status, 200);
    same.send_request("POST", "/callback", {cookie}, R"({"name":"x","args":null})");
    EXPECT_EQ(same.read_response().status, 200);
    auto own = open_stream(served, "127.0.0.1", cookie);
    EXPECT_TRUE(own->next_event());
}

TEST(EventStreamCaps, AFullCapClosesTheYoungestStreamOfTheBusiestAddressOrTheOldestOfTheSession) {
    Served::Options o;
    o.limits.max_event_streams = 6;
    o.limits.max_event_streams_per_session = 2;
    Served served(o);
    auto [cookie, key] = served.new_session();
    auto first = open_stream(served, "127.0.0.2", cookie);
    auto second = open_stream(served, "127.0.0.2", cookie);
    auto third = open_stream(served, "127.0.0.2", cookie);
    EXPECT_TRUE(first->closed_by_server(1s)) << "a session holds two streams at most";
    EXPECT_FALSE(second->closed_by_server(50ms));
    auto other = open_stream(served, "127.0.0.3");
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 4; ++i) busy.push_back(open_stream(served, "127.0.0.1"));
    EXPECT_TRUE(busy[2]->closed_by_server(1s)) << "the total cap takes from the address with the most";
    EXPECT_EQ(open_streams(served), 6u);
    for (auto* c : {second.get(), third.get(), other.get(), busy.front().get(), busy.back().get()})
        EXPECT_FALSE(c->closed_by_server(50ms));
}

TEST(EventStreamCaps, AFloodFromThePagesOwnAddressLeavesTheLongestHeldStreamOpen) {
    Served::Options o;
    o.limits.max_event_streams_per_address = 4;
    Served served(o);
    auto [cookie, key] = served.new_session();
    auto page = open_stream(served, "127.0.0.1", cookie);
    ASSERT_TRUE(page->next_event());
    // One flooding session holds three streams: its youngest gives way first.
    auto [flood_cookie, flood_key] = served.new_session();
    std::vector<std::unique_ptr<Client>> session_flood;
    for (int i = 0; i < 3; ++i) session_flood.push_back(open_stream(served, "127.0.0.1", flood_cookie));
    auto fresh = open_stream(served, "127.0.0.1");
    EXPECT_TRUE(session_flood[2]->closed_by_server(1s)) << "the busiest session gives way";
    // Then streams without a session, each its own: the youngest gives way each time.
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 20; ++i) flood.push_back(open_stream(served, "127.0.0.1"));
    EXPECT_EQ(open_streams(served), 4u);
    for (std::size_t i = 0; i + 1 < flood.size(); ++i) EXPECT_TRUE(flood[i]->closed_by_server(1s)) << i;
    EXPECT_FALSE(flood.back()->closed_by_server(50ms));
    EXPECT_FALSE(page->closed_by_server(50ms));
    served.modify([](TestState& s) { ++s.counter; });
    EXPECT_TRUE(page->next_event()) << "the page that held its stream longest keeps it";
}

TEST(BodyMemory, BodiesInProgressShareOneBound) {
    auto o = quick_deadlines();
    o.limits.body_timeout = 10s;
    o.limits.body_memory_limit = 256 * 1024;
    o.limits.body_memory_per_address = 256 * 1024;  // every body here comes from one address
    Served served(o);
    const std::string cookie = served.new_session().first;
    const std::string head = "POST /callback HTTP/1.1\r\nHost: localhost\r\n" + cookie +
                             "\r\nContent-Length: " + std::to_string(1024 * 1024) + "\r\n\r\n";
    // Declaring a large body takes nothing until its bytes arrive: many such peers fit.
    std::vector<std::unique_ptr<Client>> declared;
    for (int i = 0; i < 8; ++i) {
        declared.push_back(std::make_unique<Client>(served.port()));
        declared.back()->write(head + std::string(4 * 1024, ' '));
    }
    for (auto& c : declared) EXPECT_FALSE(c->closed_by_server(100ms));
    // The bytes that do arrive count: the body that would pass the bound is refused and its
    // connection closed, while the one already held keeps going.
    Client first(served.port());
    first.write(head + std::string(160 * 1024, ' '));
    EXPECT_FALSE(first.closed_by_server(300ms));
    Client second(served.port());
    second.write(head + std::string(160 * 1024, ' '));
    auto refused = second.read_response(5s);
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(second.closed_by_server());
    EXPECT_FALSE(first.closed_by_server(100ms));
    // Once the held bodies are gone the memory is free for the next one: the server has seen
    // their connections close when it holds none of their bytes.
    declared.clear();
    first.close();
    const std::string json = R"({"name":"x","args":")" + std::string(200 * 1024, 'a') + R"("})";
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (body_memory_held(served) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(body_memory_held(served), 0u) << "the closed connections still hold their bodies";
    Client third(served.port());
    third.write("POST /callback HTTP/1.1\r\nHost: localhost\r\n" + cookie +
                "\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
    EXPECT_EQ(third.read_response(5s).status, 200);
}

// A callback body of `size` bytes, all but its last byte sent from `from`: it stays in progress.
std::unique_ptr<Client> hold_body(Served& served, const char* from, const std::string& cookie,
                                  std::size_t size) {
    auto c = std::make_unique<Client>(served.port(), 5s, 0, from);
    c->write("POST /callback HTTP/1.1\r\nHost: localhost\r\n" + cookie +
             "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size - 1, ' '));
    return c;
}

TEST(BodyMemory, OneAddressHoldsAShareOfTheBound) {
    auto o = quick_deadlines();
    o.limits.body_timeout = 10s;
    o.limits.body_memory_limit = 1024 * 1024;  // a quarter, 256 KiB, per address
    Served served(o);
    const std::string cookie = served.new_session().first;
    auto held = hold_body(served, "127.0.0.3", cookie, 200 * 1000);
    ASSERT_TRUE(wait_for_body_memory(served, 200 * 1000));
    // A second body from the same address would pass its share.
    auto second = hold_body(served, "127.0.0.3", cookie, 100 * 1000);
    EXPECT_EQ(second->read_response(5s).status, 503);
    EXPECT_TRUE(second->closed_by_server());
    // Another address has the rest of the bound.
    auto other = hold_body(served, "127.0.0.2", cookie, 200 * 1000);
    ASSERT_TRUE(wait_for_body_memory(served, 400 * 1000));
    EXPECT_FALSE(other->closed_by_server(100ms));
    EXPECT_FALSE(held->closed_by_server(50ms));
}

TEST(BodyMemory, ASmallBodyFromAnAddressWithoutABodyFindsRoomWhenTheBoundIsTaken) {
    auto o = quick_deadlines();
    o.limits.body_timeout = 10s;
    o.limits.body_memory_limit = 1024 * 1024;
    o.limits.body_memory_per_address = 1024 * 1024;  // one address may take all of it
    Served served(o);
    const std::string cookie = served.new_session().first;
    // Bodies from one address until one is refused, then one that takes what is left, to the byte.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(hold_body(served, "127.0.0.3", cookie, 256 * 1024 - 1));
        ASSERT_TRUE(wait_for_body_memory(served, (i + 1) * (256 * 1024 - 1)));
    }
    std::size_t taken = 0;
    served.on_loop([&] { taken = detail::ServerProbe::body_memory_held(served.server()); });
    auto refused = hold_body(served, "127.0.0.3", cookie, 256 * 1024 - 1);
    EXPECT_EQ(refused->read_response(5s).status, 503);
    // Fifteen sixteenths of the bound are open to every body.
    const std::size_t rest = 1024 * 1024 - 1024 * 1024 / 16 - taken;
    held.push_back(hold_body(served, "127.0.0.3", cookie, rest - 1));
    ASSERT_TRUE(wait_for_body_memory(served, taken + rest - 2));
    // A callback from an address that holds no body is taken, from what is kept back.
    const std::string json = R"({"name":"small","args":")" + std::string(40 * 1024, 'a') + R"("})";
    Client small(served.port(), 5s, 0, "127.0.0.1");
    small.send_request("POST", "/callback", {cookie}, json);
    EXPECT_EQ(small.read_response(5s).status, 200);
    // A large body from yet another address is not.
    auto large = hold_body(served, "127.0.0.4", cookie, 200 * 1000);
    EXPECT_EQ(large->read_response(5s).status, 503);
    for (auto& c : held) EXPECT_FALSE(c->closed_by_server(50ms));
}

TEST(MemoryReturn, ABurstOfClosedConnectionsGivesMemoryBack) {
    Served served;
    std::size_t before = 0;
    served.on_loop([&] { before = detail::ServerProbe::memory_returns(served.server()); });
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 40; ++i) {
            clients.push_back(std::make_unique<Client>(served.port()));
            clients.back()->send_request("GET", "/index.html");
            EXPECT_EQ(clients.back()->read_response().status, 200);
        }
    }
    ASSERT_TRUE(wait_for_connections(served, 0));
    auto until = std::chrono::steady_clock::now() + 5s;
    std::size_t after = before;
    while (after == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        served.on_loop([&] { after = detail::ServerProbe::memory_returns(served.server()); });
    }
    EXPECT_EQ(after, before + 1);
}

TEST(HeaderFields, TheirNumberIsCappedForEveryRequest) {
    Served served;
    const std::string cookie = served.new_session().first;
    auto fields = [](int n, const char* field) {
        std::string out;
        for (int i = 0; i < n; ++i) out += field;
        return out;
    };
    struct Case {
        const char* what;
        std::string head;
        int status;
    };
    // Host is a field too: 99 more make the cap of 100.
    const Case cases[] = {
        {"a page with fields to the cap",
         "GET /index.html HTTP/1.1\r\nHost: localhost\r\n" + fields(99, "a:\r\n") + "\r\n", 200},
        {"a page with one field more",
         "GET /index.html HTTP/1.1\r\nHost: localhost\r\n" + fields(100, "a:\r\n") + "\r\n", 431},
        {"an event stream with 4,000 empty fields",
         "GET /orvale-events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n" +
             fields(4000, "a:\r\n") + "\r\n",
         431},
        {"a callback whose fields have not all arrived",
         "POST /callback HTTP/1.1\r\nHost: localhost\r\n" + cookie + "\r\n" + fields(200, "X-A: 1\r\n"), 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(served.port());
        client.write(c.head);
        EXPECT_EQ(client.read_response().status, c.status);
        if (c.status != 200) {
            EXPECT_TRUE(client.closed_by_server());
        }
    }
}

// The limit on descriptors under which exactly `room` more can be opened. A new descriptor takes
// the lowest free number and the limit bounds that number, not how many are open: descriptors
// inherited at high numbers (from whatever started the test) leave free numbers below them.
rlim_t limit_with_room(std::size_t room) {
    std::set<int> open;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
    if (!dir) return 0;
    while (const dirent* entry = ::readdir(dir.get()))
        if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
    open.erase(::dirfd(dir.get()));  // closed again before the limit is set
    int fd = 0;
    for (std::size_t free = 0;; ++fd)
        if (!open.contains(fd) && ++free == room) break;
    return static_cast<rlim_t>(fd) + 1;
}

TEST(AcceptLoop, RunningOutOfDescriptorsIsLoggedOnceAndAcceptingResumes) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks of that build test memory through a pipe; with no
    // descriptor left in the process they report every checked call as invalid.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    Served served;
    LogRecorder rec;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<std::unique_ptr<Client>> clients;
    {
        // The loop is held while the five clients connect, so that none is accepted yet; then
        // the limit leaves room for two accepted connections and the other three wait
        // unaccepted. (Leaving the block releases the loop whatever happens in it.)
        std::promise<void> release;
        std::promise<void> holding;
        orvale::asio::post(served.io_, [&holding, held = release.get_future().share()] {
            holding.set_value();
            held.wait();
        });
        holding.get_future().wait();
        for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<Client>(served.port()));
        rlimit low = saved;
        low.rlim_cur = limit_with_room(2);
        const bool lowered = low.rlim_cur != 0 && setrlimit(RLIMIT_NOFILE, &low) == 0;
        release.set_value();
        ASSERT_TRUE(lowered);
        // The limit holds until the loop has failed to accept (however late a busy machine runs
        // it), and a second more, in which the loop tries again six times or so, unlogged.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (rec.matching("accept failed: ").empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    EXPECT_EQ(rec.matching("accept failed: Too many open files").size(), 1u);
    // Once descriptors are free again, the waiting connections are taken and served.
    for (auto& c : clients) {
        c->send_request("GET", "/index.html");
        EXPECT_EQ(c->read_response().status, 200);
    }
    EXPECT_EQ(rec.matching("accepting connections again").size(), 1u);
}

std::string hex(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

TEST(ChunkedFraming, EveryByteCountsAndFramingLinesAreShort) {
    Served served;
    auto [cookie, key] = served.new_session();
    const std::string body = R"({"name":"a","args":null})";
    const std::string ext(3000, 'e');
    std::string many_extended;  // 1 MiB of framing around a few hundred bytes of body
    for (int i = 0; i < 400; ++i) many_extended += "1;" + ext + "\r\n \r\n";
    struct Case {
        const char* what;
        std::string framed;  // everything after the head
        int status;
    };
    const Case cases[] = {
        {"plain chunks", hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n", 200},
        {"short extension and trailer", hex(body.size()) + ";a=b\r\n" + body + "\r\n0;x\r\nX-T: 1\r\n\r\n",
         200},
        {"endless chunk-size line of zeros", std::string(256 * 1024, '0'), 413},
        {"chunk-size line over the line limit", hex(body.size()) + ";" + std::string(5000, 'e') + "\r\n",
         413},
        {"framing over the body limit", many_extended + "0\r\n\r\n", 413},
        {"endless trailer fields",
         hex(body.size()) + "\r\n" + body + "\r\n0\r\n" + std::string(64 * 1024, 'X'), 413},
        {"many small trailer fields",
         hex(body.size()) + "\r\n" + body + "\r\n0\r\n" +
             [] {
                 std::string t;
                 for (int i = 0; i < 2000; ++i) t += "X-T" + std::to_string(i) + ": 1\r\n";
                 return t;
             }() +
             "\r\n",
         413},
        {"chunk size not hexadecimal", "zz\r\n" + body + "\r\n0\r\n\r\n", 400},
        {"chunk data longer than its size", "2\r\n" + body + "\r\n0\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(served.port());
        client.write("POST /callback HTTP/1.1\r\nHost: localhost\r\n" + cookie +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n");
        client.write(c.framed);
        auto r = client.read_response(5s);
        EXPECT_EQ(r.status, c.status);
        auto got = served.listeners[0].try_recv();
        EXPECT_EQ(bool(got), c.status == 200);
        if (c.status != 200) {
            EXPECT_TRUE(client.closed_by_server());
        }
    }
}

TEST(Smuggling, TransferEncodingThatDoesNotEndInChunkedIsRefused) {
    Served served;
    auto [cookie, key] = served.new_session();
    const std::string smuggled = "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (std::string coding : {"identity", "gzip", "chunked, identity", "gzip, chunked, gzip"}) {
        for (std::string target : {"/index.html", "/callback"}) {
            SCOPED_TRACE(coding + " " + target);
            Client client(served.port());
            client.write("POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" + cookie +
                         "\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + smuggled);
            EXPECT_EQ(client.read_response().status, 400);
            EXPECT_EQ(client.read_response(500ms).status, 0) << "the body was read as a request";
            EXPECT_TRUE(client.closed_by_server());
        }
    }
    EXPECT_FALSE(served.listeners[0].try_recv());
}

TEST(Smuggling, ChunkedUnderAnotherCodingOrOnHttp10IsRefused) {
    Served served;
    auto [cookie, key] = served.new_session();
    const std::string body = R"({"name":"x","args":null})";
    const std::string framed = "18\r\n" + body + "\r\n0\r\n\r\n";
    struct Case {
        const char* version;
        const char* coding;
        int status;
    };
    const Case cases[] = {
        {"HTTP/1.1", "chunked", 200},           {"HTTP/1.1", "Chunked", 200},
        {"HTTP/1.0", "chunked", 400},           {"HTTP/1.1", "gzip, chunked", 501},
        {"HTTP/1.1", "identity, chunked", 501}, {"HTTP/1.1", "chunked, chunked", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.coding);
        Client client(served.port());
        client.write(std::string("POST /callback ") + c.version + "\r\nHost: localhost\r\n" + cookie +
                     "\r\nTransfer-Encoding: " + c.coding + "\r\n\r\n" + framed);
        EXPECT_EQ(client.read_response().status, c.status);
        EXPECT_EQ(bool(served.listeners[0].try_recv()), c.status == 200);
        if (c.status != 200) {
            EXPECT_TRUE(client.closed_by_server());
        }
    }
}

TEST(Targets, NonUtf8TargetIsRefused) {
    Served served;
    struct Case {
        std::string target;
        int status;
    };
    const Case cases[] = {
        {"/orvale-events/\xff", 400},
        {"/orvale-events/cam\xc3", 400},
        {"/\xed\xa0\x80", 400},  // an encoded surrogate
        {"/index.html?q=\xfe", 400},
        {"/caf\xc3\xa9", 404},
        {"/orvale-events/caf\xc3\xa9", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Client client(served.port());
        client.send_request("GET", c.target, {"Accept: text/event-stream"});
        EXPECT_EQ(client.read_head().status, c.status);
    }
}

TEST(Targets, AbsoluteFormIsRoutedByItsPath) {
    Served served;
    const std::string self = "http://" + served.host();
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {self + "/index.html", 200, "<!doctype html><title>orvale</title>"},
        {"HTTP://localhost/static/css/main.1a2b.css?v=1", 200, "body{margin:0}"},
        {self, 200, "<!doctype html><title>orvale</title>"},
        {self + "/missing", 404, ""},
        {"http://evil.example/index.html", 403, ""},  // the target's authority stands for the Host
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = request(served.port(), "GET", c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(EventStream, Http10ClientGetsTheEventsWithoutChunks) {
    Served served;
    Client client(served.port());
    client.write("GET /orvale-events HTTP/1.0\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n");
    auto head = client.read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.header("Transfer-Encoding"));
    EXPECT_FALSE(head.header("Content-Length"));
    auto first = client.read_until("\n\n");
    ASSERT_TRUE(first);
    EXPECT_THAT(*first, StartsWith("data: {"));
    served.modify([](TestState& s) { s.counter = 7; });
    auto second = client.read_until("\n\n");
    ASSERT_TRUE(second);
    EXPECT_THAT(*second, StartsWith("data: {"));
    EXPECT_THAT(*second, HasSubstr("\"counter\":7"));
}

}  // namespace
}  // namespace frontdesk::testing
