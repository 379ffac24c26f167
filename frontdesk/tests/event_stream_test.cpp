// Event streams: the Accept header, connection keys, the state event first, the broadcast of
// changes (also with a page that stopped reading) and the connection events, over loopback.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace frontdesk::testing {
namespace {

using ::testing::HasSubstr;

const std::string kFirstEvent = "data: {\"frontdesk\":{\"counter\":0,\"text\":\"start\"}}\n\n";

std::string state_event(int counter, const std::string& text) {
    return frame_event(serialize_test_state(TestState{counter, text, 0.0}));
}

// Opens an event stream, from the loopback address `from` when one is given.
std::unique_ptr<Client> open_stream(const Served& served, const std::string& path = "/orvale-events",
                                    std::vector<std::string> headers = {"Accept: text/event-stream"},
                                    const std::string& from = "") {
    auto c = std::make_unique<Client>(served.port(), 5s, 0, from.empty() ? nullptr : from.c_str());
    c->send_request("GET", path, headers);
    return c;
}

std::optional<ConnectionEvent> next_event(Served& served) {
    auto r = served.connection_events.recv_for(5s);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Checks the next connection event: its kind (Connected or Disconnected) and what it carries.
template <class Kind>
void expect_next_event(Served& served, ConnectionKey connection_key, const SessionKey& session_key,
                       const std::string& path) {
    auto ev = next_event(served);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(std::holds_alternative<Kind>(ev->kind));
    EXPECT_EQ(ev->connection_key, connection_key);
    EXPECT_EQ(ev->session_key, session_key);
    EXPECT_EQ(ev->path, path);
}

TEST(EventStream, NewConnectionGetsTheStateFirstAndIsAnnounced) {
    Served served;
    auto [cookie, key] = served.new_session();
    LogRecorder rec;
    auto c = open_stream(served, "/orvale-events", {"Accept: text/event-stream", cookie});
    auto head = c->read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(head.header("Content-Length"));
    EXPECT_TRUE(head.header_lines("Set-Cookie").empty());
    EXPECT_EQ(c->read_chunk(), kFirstEvent);
    // Exactly one event until the state changes.
    EXPECT_FALSE(c->read_chunk(200ms));

    expect_next_event<Connected>(served, 0, key, "/orvale-events");
    EXPECT_TRUE(rec.matching("does not list text/event-stream").empty());
}

TEST(EventStream, AcceptHeaderVariants) {
    struct Case {
        const char* what;
        std::vector<std::string> accept_lines;
        int status;
        bool warned;
    };
    const Case cases[] = {
        {"event-stream", {"Accept: text/event-stream"}, 200, false},
        {"with parameters", {"Accept: text/event-stream; charset=utf-8"}, 200, false},
        {"upper case", {"Accept: TEXT/Event-Stream"}, 200, false},
        {"html at 0.9 first", {"Accept: text/html;q=0.9, text/event-stream"}, 200, false},
        {"over two lines", {"Accept: text/html;q=0.5", "Accept: text/event-stream"}, 200, false},
        {"unreadable item skipped", {"Accept: nonsense, text/event-stream"}, 200, false},
        {"any", {"Accept: */*"}, 200, true},
        {"empty", {"Accept: "}, 200, true},
        {"all unreadable", {"Accept: a, b/c/d, text/html;q=2"}, 200, true},
        {"html and event-stream equal", {"Accept: text/html, text/event-stream"}, 200, true},
        {"event-stream at quality 0", {"Accept: text/event-stream;q=0"}, 200, true},
        {"missing", {}, 400, false},
        {"not UTF-8", {"Accept: text/\xff"}, 400, false},
    };
    Served served;
    ConnectionKey expected_key = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogRecorder rec;
        auto client = open_stream(served, "/orvale-events", c.accept_lines, fresh_peer());
        auto head = client->read_head();
        EXPECT_EQ(head.status, c.status);
        EXPECT_EQ(head.header_lines("Set-Cookie").size(), 1u);
        auto warns = rec.matching(
            "HTTP GET for \"/orvale-events\" does not list text/event-stream in accepted header");
        EXPECT_EQ(warns.size(), c.warned ? 1u : 0u);
        if (c.status == 400) {
            EXPECT_EQ(rec.matching("Event request does specify accept header").size(), 1u);
            continue;
        }
        EXPECT_EQ(client->read_chunk(), kFirstEvent);
        auto ev = next_event(served);
        // The stream of a case before has ended and is reported gone.
        while (ev && std::holds_alternative<Disconnected>(ev->kind)) ev = next_event(served);
        ASSERT_TRUE(ev);
        // A refused request uses up no key.
        EXPECT_EQ(ev->connection_key, expected_key++);
    }
}

TEST(EventStream, KeysAreSharedByAllConnectionsAndPathsKept) {
    Served served;
    auto [cookie, key] = served.new_session();
    auto a = open_stream(served, "/orvale-events", {"Accept: text/event-stream", cookie});
    ASSERT_EQ(a->read_head().status, 200);
    auto b = open_stream(served, "/orvale-events/cam-1", {"Accept: text/event-stream", cookie});
    ASSERT_EQ(b->read_head().status, 200);
    auto x = open_stream(served, "/orvale-eventsx");
    ASSERT_EQ(x->read_head().status, 200);
    auto e0 = next_event(served), e1 = next_event(served), e2 = next_event(served);
    ASSERT_TRUE(e0 && e1 && e2);
    EXPECT_EQ(e0->connection_key, 0u);
    EXPECT_EQ(e1->connection_key, 1u);
    EXPECT_EQ(e2->connection_key, 2u);
    EXPECT_EQ(e0->session_key, key);
    EXPECT_EQ(e1->session_key, key);
    EXPECT_NE(e2->session_key, key);
    EXPECT_EQ(e1->path, "/orvale-events/cam-1");
    EXPECT_EQ(e2->path, "/orvale-eventsx");
}

TEST(EventStream, ChangesReachEveryConnectionInOrder) {
    Served served;
    auto [cookie, key] = served.new_session();
    auto a = open_stream(served, "/orvale-events", {"Accept: text/event-stream", cookie});
    auto b = open_stream(served, "/orvale-events", {"Accept: text/event-stream", cookie});
    for (auto* c : {a.get(), b.get()}) {
        ASSERT_EQ(c->read_head().status, 200);
        ASSERT_EQ(c->read_chunk(), kFirstEvent);
    }
    for (int i = 1; i <= 5; ++i) served.modify([i](TestState& s) { s.counter = i; });
    // An edit that changes nothing sends nothing.
    served.modify([](TestState& s) { s.counter = 5; });
    for (auto* c : {a.get(), b.get()}) {
        for (int i = 1; i <= 5; ++i) EXPECT_EQ(c->read_chunk(), state_event(i, "start"));
        EXPECT_FALSE(c->read_chunk(200ms));
    }
}

TEST(EventStream, BurstOfChangesReachesAReadingPageWhole) {
    Served served;
    auto c = open_stream(served);
    ASSERT_EQ(c->read_head().status, 200);
    ASSERT_EQ(c->read_chunk(), kFirstEvent);
    ASSERT_TRUE(next_event(served));
    // Far more changes than the connection's buffer holds, queued faster than the loop runs:
    // a page that reads keeps up and is not dropped.
    constexpr int kChanges = 200;
    std::thread editor([&] {
        for (int i = 1; i <= kChanges; ++i) served.modify([i](TestState& s) { s.counter = i; });
    });
    int seen = 0;
    for (int i = 1; i <= kChanges; ++i) {
        auto ev = c->read_chunk();
        if (!ev || *ev != state_event(i, "start")) break;
        seen = i;
    }
    editor.join();
    EXPECT_EQ(seen, kChanges);
    EXPECT_FALSE(served.connection_events.try_recv());
}

TEST(EventStream, TextWithLineBreaksStaysOneDataLine) {
    Served served;
    auto c = open_stream(served);
    ASSERT_EQ(c->read_head().status, 200);
    ASSERT_EQ(c->read_chunk(), kFirstEvent);
    served.modify([](TestState& s) { s.text = "two\nlines \"quoted\""; });
    auto ev = c->read_chunk();
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, R"(data: {"frontdesk":{"counter":0,"text":"two\nlines \"quoted\""}})"
                   "\n\n");
}

// A page that has gone leaves the broadcast's table, and the application's, at once: the state
// may not change for a long time, and every connection kept would hold its buffers until then.
TEST(EventStream, ClosedBrowserIsReportedOnceWithoutWaitingForAChange) {
    Served served;
    auto [cookie, key] = served.new_session();
    auto gone = open_stream(served, "/orvale-events/g", {"Accept: text/event-stream", cookie});
    auto stays = open_stream(served);
    for (auto* c : {gone.get(), stays.get()}) {
        ASSERT_EQ(c->read_head().status, 200);
        ASSERT_EQ(c->read_chunk(), kFirstEvent);
    }
    ASSERT_TRUE(next_event(served));
    ASSERT_TRUE(next_event(served));
    LogRecorder rec;
    gone->close();
    expect_next_event<Disconnected>(served, 0, key, "/orvale-events/g");
    served.modify([](TestState& s) { s.counter = 1; });
    EXPECT_EQ(stays->read_chunk(), state_event(1, "start"));
    served.modify([](TestState& s) { s.counter = 2; });
    EXPECT_EQ(stays->read_chunk(), state_event(2, "start"));
    // The push no longer finds it, so no send to it fails.
    EXPECT_TRUE(rec.matching("Failed to send data to event stream, client probably disconnected. ").empty());
    EXPECT_FALSE(served.connection_events.try_recv());
}

TEST(EventStream, StalledPageIsDroppedWithoutHoldingUpTheOthers) {
    Served served;
    // The page that stops reading has a small socket buffer, so its channel fills soon.
    auto stalled = std::make_unique<Client>(served.port(), 5s, 4096);
    stalled->send_request("GET", "/orvale-events/stalled", {"Accept: text/event-stream"});
    ASSERT_EQ(stalled->read_head().status, 200);
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(open_stream(served));
        ASSERT_EQ(readers.back()->read_head().status, 200);
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(next_event(served));

    // States at a pace the reading pages keep up with (the next change waits until they are at
    // most two behind, however slow the build); each reader checks every event's counter, so a
    // lost, repeated or reordered event shows. The stalled page never reads: its socket buffers
    // and then its channel fill, and it is dropped.
    const std::string big(64 * 1024, 'x');
    constexpr int kChanges = 120;
    std::vector<std::atomic<int>> in_order(readers.size());
    std::vector<std::thread> threads;
    for (std::size_t r = 0; r < readers.size(); ++r) {
        threads.emplace_back([&, r] {
            if (readers[r]->read_chunk() != kFirstEvent) return;
            for (int i = 1; i <= kChanges; ++i) {
                auto ev = readers[r]->read_chunk(10s);
                const std::string head = "data: {\"frontdesk\":{\"counter\":" + std::to_string(i) + ",";
                if (!ev || !ev->starts_with(head) || ev->size() != head.size() + 8 + big.size() + 5) {
                    ADD_FAILURE() << "reader " << r << " event " << i << ": "
                                  << (ev ? ev->substr(0, 60) + " size " + std::to_string(ev->size())
                                         : "none");
                    return;
                }
                in_order[r] = i;
            }
        });
    }
    for (int i = 1; i <= kChanges; ++i) {
        served.modify([&](TestState& s) {
            s.counter = i;
            s.text = big;
        });
        auto deadline = std::chrono::steady_clock::now() + 10s;
        auto slowest = [&] {
            int m = kChanges;
            for (auto& n : in_order) m = std::min(m, n.load());
            return m;
        };
        while (slowest() < i - 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    for (auto& t : threads) t.join();
    for (std::size_t r = 0; r < readers.size(); ++r) EXPECT_EQ(in_order[r], kChanges) << "reader " << r;

    auto ev = next_event(served);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(std::holds_alternative<Disconnected>(ev->kind));
    EXPECT_EQ(ev->path, "/orvale-events/stalled");
    EXPECT_FALSE(served.connection_events.try_recv());
    // The dropped page's response is ended: what it still reads runs into the close.
    EXPECT_TRUE(stalled->closed_by_server(10s));
}

TEST(EventStream, ApplicationSenderInterleavesWholeEvents) {
    Served served;
    auto c = open_stream(served);
    ASSERT_EQ(c->read_head().status, 200);
    auto ev = next_event(served);
    ASSERT_TRUE(ev);
    auto sender = std::get<Connected>(ev->kind).chunk_sender;
    constexpr int kEach = 40;
    // The writers stay within the connection's buffer (10 chunks) however slowly the page below
    // reads on a busy machine: a full buffer drops the connection, which is another test's case.
    std::atomic<int> frames_read{0}, states_read{0};
    std::atomic<bool> reading_done{false};
    std::thread frames([&] {
        // A frame writer on its own thread, as the video streaming does: one frame at a time,
        // the next once the page has read the last; its big piece is shared.
        auto image = std::make_shared<const std::string>(std::string(50000, 'j'));
        for (int i = 0; i < kEach; ++i) {
            while (frames_read.load() < i && !reading_done) std::this_thread::sleep_for(1ms);
            if (reading_done) return;
            EventChunk chunk(
                {std::make_shared<const std::string>("data: {\"fno\":" + std::to_string(i) + ",\"img\":\""),
                 image, std::make_shared<const std::string>("\"}\n\n")});
            if (!sender.try_send(std::move(chunk))) return;
        }
    });
    std::thread states([&] {
        for (int i = 1; i <= kEach; ++i) {
            // At most four states ahead of the page (the first state event counts as read).
            while (states_read.load() < i - 4 && !reading_done) std::this_thread::sleep_for(1ms);
            if (reading_done) return;
            served.modify([i](TestState& s) { s.counter = i; });
            std::this_thread::sleep_for(2ms);
        }
    });
    int frames_seen = 0, states_seen = 0;
    for (int i = 0; i < 2 * kEach + 1; ++i) {
        auto chunk = c->read_chunk();
        if (!chunk) break;
        EXPECT_TRUE(chunk->starts_with("data: {\"")) << chunk->substr(0, 40);
        EXPECT_TRUE(chunk->ends_with("}\n\n"));
        EXPECT_EQ(chunk->find('\n'), chunk->size() - 2);
        if (chunk->starts_with("data: {\"fno\":" + std::to_string(frames_seen) + ",")) {
            EXPECT_EQ(chunk->size(), 50000 + 25 + std::to_string(frames_seen).size());
            frames_read = ++frames_seen;
        } else {
            EXPECT_EQ(*chunk, state_event(states_seen++, "start"));
            states_read = states_seen;
        }
    }
    // A stream that ended early ends the writers too, so that the test fails instead of hanging.
    reading_done = true;
    frames.join();
    states.join();
    EXPECT_EQ(frames_seen, kEach);
    EXPECT_EQ(states_seen, kEach + 1);
}

TEST(EventStream, WithoutAnApplicationListenerStatesStillFlow) {
    Served served;
    served.on_loop([&] { served.connection_events.reset(); });
    LogRecorder rec;
    auto c = open_stream(served);
    ASSERT_EQ(c->read_head().status, 200);
    EXPECT_EQ(c->read_chunk(), kFirstEvent);
    served.modify([](TestState& s) { s.counter = 1; });
    EXPECT_EQ(c->read_chunk(), state_event(1, "start"));
    EXPECT_EQ(rec.matching("failed sending ConnectionEvent. probably no listener. ").size(), 1u);
}

// With the broadcast replaced by the test, the raw connection records show what the service
// hands over, and the stream's life follows its senders.
TEST(EventStreamBody, EndsWhenEverySenderIsGone) {
    Served::Options o;
    o.broadcast = false;
    Served served(o);
    auto c = open_stream(served);
    ASSERT_EQ(c->read_head().status, 200);
    auto conn = served.raw_connections.recv_for(5s);
    ASSERT_TRUE(conn);
    auto copy = conn->chunk_sender;
    ASSERT_TRUE(copy.try_send(EventChunk(frame_event("{\"a\":1}"))));
    EXPECT_EQ(c->read_chunk(), "data: {\"a\":1}\n\n");
    conn.value().chunk_sender = ChunkSender();
    EXPECT_FALSE(c->read_chunk(200ms)) << "one sender is left";
    copy = ChunkSender();
    EXPECT_EQ(c->read_chunk(), "");  // the last chunk
    EXPECT_TRUE(c->closed_by_server());
}

TEST(EventStreamBody, SendsFailOnceTheBrowserHasGone) {
    Served::Options o;
    o.broadcast = false;
    o.channel_capacity = 2;
    Served served(o);
    auto c = open_stream(served);
    ASSERT_EQ(c->read_head().status, 200);
    auto conn = served.raw_connections.recv_for(5s);
    ASSERT_TRUE(conn);
    auto& tx = conn->chunk_sender;
    EXPECT_FALSE(tx.is_closed());
    c->close();
    // The server sees the close within milliseconds; the bound leaves a busy machine seconds.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!tx.is_closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.try_send(EventChunk(std::string("data: {}\n\n")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, orvale::TrySendErrorKind::Closed);
    EXPECT_FALSE(tx.send(EventChunk(std::string("data: {}\n\n"))));
}

TEST(EventStreamBody, FirstEventThatCannotBeSentIsReportedDisconnected) {
    Served::Options o;
    o.broadcast = false;
    Served served(o);
    auto c = open_stream(served, "/orvale-events/early");
    ASSERT_EQ(c->read_head().status, 200);
    auto conn = served.raw_connections.recv_for(5s);
    ASSERT_TRUE(conn);
    c->close();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!conn->chunk_sender.is_closed() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(conn->chunk_sender.is_closed()) << "the server never saw the page go";

    auto [events_tx, events_rx] = orvale::make_unbounded_channel<ConnectionEvent>();
    detail::Broadcaster broadcaster(std::move(events_tx));
    LogRecorder rec;
    broadcaster.accept(std::move(*conn), frame_event("{}"));
    EXPECT_EQ(rec.matching("failed to send value on initial connect: ").size(), 1u);
    auto first = events_rx.try_recv();
    auto second = events_rx.try_recv();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::holds_alternative<Connected>(first->kind));
    EXPECT_TRUE(std::holds_alternative<Disconnected>(second->kind));
    EXPECT_EQ(second->path, "/orvale-events/early");
    EXPECT_EQ(broadcaster.connection_count(), 0u);
    // The broadcast goes on with the next connection.
    auto next = open_stream(served);
    ASSERT_EQ(next->read_head().status, 200);
    auto conn2 = served.raw_connections.recv_for(5s);
    ASSERT_TRUE(conn2);
    broadcaster.accept(std::move(*conn2), frame_event("{}"));
    EXPECT_EQ(next->read_chunk(), "data: {}\n\n");
    EXPECT_EQ(broadcaster.connection_count(), 1u);
}

TEST(EventStreamBody, RequestsBeyondTheNewConnectionCapacityAreQueuedAtOnce) {
    Served::Options o;
    o.broadcast = false;
    Served served(o);  // a new-connection channel of capacity 10, which nothing takes from here
    LogRecorder rec;
    std::vector<std::unique_ptr<Client>> pages;
    for (int i = 0; i < 15; ++i) {
        pages.push_back(open_stream(served));
        EXPECT_EQ(pages.back()->read_head().status, 200);
    }
    EXPECT_TRUE(rec.matching("failed to send new connection info").empty());
    for (ConnectionKey k = 0; k < 15; ++k) {
        auto conn = served.raw_connections.try_recv();
        ASSERT_TRUE(conn);
        EXPECT_EQ(conn->connection_key, k);
    }
}

TEST(EventStreamBody, BroadcastGoneGivesAnEmptyStream) {
    Served::Options o;
    o.broadcast = false;
    Served served(o);
    served.on_loop([&] { served.raw_connections.reset(); });
    LogRecorder rec;
    auto c = open_stream(served);
    auto head = c->read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(c->read_chunk(), "");
    EXPECT_EQ(rec.matching("failed to send new connection info: ").size(), 1u);
}

}  // namespace
}  // namespace frontdesk::testing
