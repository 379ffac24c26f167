// The service and the broadcast around the end of their event loop, and the order of states a
// new page sees while changes are still on their way.
//
// The race cases are short by default; set ORVALE_STRESS_ROUNDS to run them longer
// (e.g. ORVALE_STRESS_ROUNDS=2000 ctest -R Lifetime), in the sanitizer builds too.
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "lowlevel/stream.h"
#include "test_support.h"

#include <stress_rounds/stress_rounds.h>

namespace frontdesk::testing {
namespace {

namespace asio = orvale::asio;

// The counter of a state event made by serialize_test_state.
int counter_of(const std::string& event) {
    const std::string key = "\"counter\":";
    auto at = event.find(key);
    if (at == std::string::npos) return -1;
    return std::atoi(event.c_str() + at + key.size());
}

// A stream writer parked on its loop, whose loop is then destroyed: the page's senders (kept by
// the application and the video thread) may still send and close, from any thread.
TEST(Lifetime, StreamSendersOutliveTheLoop) {
    for (bool from_thread : {false, true}) {
        SCOPED_TRACE(from_thread ? "from a thread" : "on this thread");
        std::optional<ChunkSender> kept;
        {
            Served::Options o;
            o.broadcast = false;
            auto served = std::make_unique<Served>(o);
            Client page(served->port());
            page.send_request("GET", "/orvale-events", {"Accept: text/event-stream"});
            ASSERT_EQ(page.read_head().status, 200);
            auto conn = served->raw_connections.recv_for(5s);
            ASSERT_TRUE(conn);
            ASSERT_TRUE(conn->chunk_sender.try_send(EventChunk(frame_event("{}"))));
            EXPECT_EQ(page.read_chunk(), "data: {}\n\n");
            kept = conn->chunk_sender;
            served.reset();
        }
        auto later = [&] {
            (void)kept->try_send(EventChunk(frame_event("{\"late\":1}")));
            kept->close();
            (void)kept->try_send(EventChunk(frame_event("{\"later\":2}")));
            EXPECT_TRUE(kept->is_closed());
            kept.reset();
        };
        if (from_thread) {
            std::thread(later).join();
        } else {
            later();
        }
    }
}

Request callback_request(const std::string& cookie_line, std::string body) {
    Request r;
    r.method = "POST";
    r.target = "/callback";
    r.headers = {{"Host", "127.0.0.1:1"}, {"Cookie", cookie_line.substr(std::string("Cookie: ").size())}};
    r.loopback_only = true;
    r.read_body = [body = std::move(body)]() -> asio::awaitable<orvale::Result<std::string, BodyError>> {
        co_return body;
    };
    return r;
}

// Callback deliveries waiting for a full listener and for their turn at the delivery lock when
// the loop ends: the parked deliveries die with the loop and release the service (its listener
// channel then closes), also when the lock's hand-over to the next delivery is already posted.
TEST(Lifetime, WaitingDeliveriesReleaseTheServiceWithTheLoop) {
    for (bool hand_over_posted : {false, true}) {
        SCOPED_TRACE(hand_over_posted ? "hand-over posted" : "nothing posted");
        FrontdeskConfig config;
        config.cookie_name = "orvale-client";
        auto [service, connections] = FrontdeskService::create(config, "test-secret", 10, "/orvale-events");
        auto listener = service.add_callback_listener(1);
        auto key = SessionKey::new_random();
        std::string cookie =
            "Cookie: orvale-client=" + mint_token(R"({"typ":"JWT","alg":"HS256"})",
                                                  R"({"key":")" + key.to_string() + "\"}", "test-secret");
        int answered = 0;
        {
            asio::io_context io;
            for (int i = 0; i < 4; ++i) {
                asio::co_spawn(
                    io,
                    [svc = service, request = callback_request(cookie, "[\"n\"," + std::to_string(i) + "]"),
                     &answered]() mutable -> asio::awaitable<void> {
                        Response r = co_await svc.call(std::move(request));
                        if (r.status == 200) ++answered;
                    },
                    asio::detached);
            }
            for (int i = 0; i < 20; ++i) io.poll();
            // The first delivery filled the listener; the second waits for room holding the
            // lock, the others wait for the lock.
            EXPECT_EQ(answered, 1);
            if (hand_over_posted) {
                auto first = listener.try_recv();
                ASSERT_TRUE(first);
                // The second delivery is now posted to run, and with it the lock's hand-over.
            }
        }
        // Only this copy of the service is left; once it goes, the listener hears the end.
        { auto gone = std::move(service); }
        connections.reset();
        for (;;) {
            auto r = listener.try_recv();
            if (!r) {
                EXPECT_EQ(r.error(), orvale::TryRecvError::Closed);
                break;
            }
        }
    }
}

// Changes still queued for the broadcast when a page connects are older than the state the
// page got first: the page must not receive them.
TEST(Lifetime, NewPageNeverSeesAnOlderState) {
    asio::io_context io;
    auto store = std::make_shared<Store<TestState>>(TestState{0, "start", 0.0});
    auto [conn_tx, conn_rx] = orvale::make_channel<EventStreamConnection>(10);
    auto events = start_state_broadcast(io, store, std::move(conn_rx), serialize_test_state);
    // A burst of changes is queued before the broadcast runs, then a page connects.
    for (int i = 1; i <= 50; ++i) store->modify([i](TestState& s) { s.counter = i; });
    auto [sender, body] = detail::StreamBody::create(100);
    ASSERT_TRUE(conn_tx.try_send(
        EventStreamConnection{std::move(sender), SessionKey::new_random(), 0, "/orvale-events"}));
    for (int i = 0; i < 200; ++i) io.poll();
    store->modify([](TestState& s) { s.counter = 51; });
    for (int i = 0; i < 200; ++i) io.poll();
    std::vector<int> seen;
    for (;;) {
        auto chunk = body->rx.try_recv();
        if (!chunk) break;
        seen.push_back(counter_of(chunk->to_string()));
    }
    EXPECT_EQ(seen, (std::vector<int>{50, 51}));
}

// Pages connect and leave over HTTP while another thread changes the state in quick bursts:
// every page sees its states in order, none older than its first.
TEST(Lifetime, PagesConnectingDuringChangesSeeNoOlderState) {
    Served served;
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        int n = 0;
        while (!stop) {
            served.modify([&](TestState& s) { s.counter = ++n; });
            // Bursts of changes, paced so that a slow (sanitizer) build is not flooded.
            if (n % 16 == 0) std::this_thread::sleep_for(200us);
        }
    });
    const int pages = stress::rounds(20);
    for (int p = 0; p < pages; ++p) {
        Client page(served.port());
        page.send_request("GET", "/orvale-events", {"Accept: text/event-stream"});
        ASSERT_EQ(page.read_head().status, 200);
        int first = -1, last = -1;
        for (int i = 0; i < 15; ++i) {
            auto chunk = page.read_chunk(2s);
            // A page that fell behind is dropped; what it saw until then still counts.
            if (!chunk || chunk->empty()) break;
            int c = counter_of(*chunk);
            ASSERT_GE(c, 0) << *chunk;
            if (first < 0) first = c;
            ASSERT_GE(c, last) << "page " << p << " went back from " << last << " to " << c;
            ASSERT_GE(c, first);
            last = c;
        }
        EXPECT_GE(first, 0);
    }
    stop = true;
    changer.join();
}

}  // namespace
}  // namespace frontdesk::testing
