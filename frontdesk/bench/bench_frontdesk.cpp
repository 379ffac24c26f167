// Throughput of the browser-facing service over loopback: file requests (each one inflates its
// file again), callback round trips, and state events fanned out to 16 pages.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support/loopback_service.h"
#include "frontdesk/highlevel.h"
#include "http_test_client/client.h"
#include "synthetic_data/gzip.h"

using namespace frontdesk;
using namespace std::chrono_literals;
using bench_support::LoopbackService;
using Client = http_test_client::Connection;
using Clock = std::chrono::steady_clock;

namespace {

// The shared state the events carry.
struct BenchState {
    int counter = 0;
    std::string text;
    friend bool operator==(const BenchState&, const BenchState&) = default;
};

// Nests the state under one key: counter 3 with text "a" becomes
// {"frontdesk":{"counter":3,"text":"a"}}. The text goes through the JSON library, so quotes and
// control characters in it are escaped.
std::string serialize_bench_state(const BenchState& s) {
    nlohmann::json inner = nlohmann::json::object();
    inner["counter"] = s.counter;
    inner["text"] = s.text;
    return R"({"frontdesk":)" + inner.dump() + "}";
}

// The service with a small stylesheet to serve, the state broadcast, and a callback listener.
struct Served {
    // Members are initialised in declaration order: entries reads css and files reads entries, so
    // these three must keep this order.
    std::vector<std::uint8_t> css = synthetic_data::gzip_bytes("body{margin:0}");
    std::vector<EmbeddedFile> entries{{"build/static/css/main.1a2b.css", Compression::Gzip, css}};
    EmbeddedFileList files{entries};
    std::shared_ptr<Store<BenchState>> store = std::make_shared<Store<BenchState>>(BenchState{0, "start"});
    orvale::Receiver<ConnectionEvent> connection_events;
    orvale::Receiver<CallbackWithSession> callbacks;
    std::unique_ptr<LoopbackService> service;  // last: its loop stops before the rest goes

    // Returns false when the bind fails, which leaves service null. The receivers are taken and
    // the broadcast is set up before the loop gets its thread, so both are in place when the first
    // request is handled.
    bool start() {
        auto bound = LoopbackService::bind({.files = &files, .callback_capacity = 10});
        if (!bound) {
            std::fprintf(stderr, "bind: %s\n", bound.error().to_text().c_str());
            return false;
        }
        service = std::move(*bound);
        callbacks = service->take_callbacks();
        connection_events = start_state_broadcast(service->io(), store, service->take_new_connections(),
                                                  serialize_bench_state);
        service->run_in_thread();
        return true;
    }
    // Dereferences service, so it may be called only after start() has returned true.
    std::uint16_t port() const { return service->port(); }
    void modify(const std::function<void(BenchState&)>& edit) { store->modify(edit); }
};

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void bench_files(Served& served) {
    Client c(served.port());
    constexpr int kRequests = 20000;
    auto t0 = Clock::now();
    // One connection carries all the requests, and each response is read before the next request
    // goes out, so the rate is that of a single client without pipelining. 20000 requests in 2 s
    // print 10000 req/s; a status other than 200 ends the run without a figure.
    for (int i = 0; i < kRequests; ++i) {
        c.send_request("GET", "/static/css/main.1a2b.css");
        if (c.read_response().status != 200) {
            std::fprintf(stderr, "file request failed\n");
            return;
        }
    }
    std::printf("bench: file_requests_keepalive = %.0f req/s\n", kRequests / seconds_since(t0));
}

void bench_callbacks(Served& served) {
    const std::string cookie = bench_support::session_cookie(served.port());
    Client c(served.port());
    std::vector<double> us;
    constexpr int kPosts = 5000;
    for (int i = 0; i < kPosts; ++i) {
        auto t0 = Clock::now();
        c.send_request("POST", "/callback", {cookie},
                       R"({"name":"firehose_callback","args":{"ck":0,"fno":1,"ts":"x","name":null}})");
        if (c.read_response().status != 200) {
            std::fprintf(stderr, "callback failed\n");
            return;
        }
        // The sample is taken before the queue is drained, so draining is not timed. Taking a
        // callback each round keeps 5000 posts from piling up in a queue created with capacity 10.
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        (void)served.callbacks.try_recv();
    }
    // Sorting turns indexes into ranks: with 5000 samples the median is element 2500 and the p95
    // element 4750.
    std::sort(us.begin(), us.end());
    std::printf("bench: callback_round_trip_median = %.1f us\n", us[us.size() / 2]);
    std::printf("bench: callback_round_trip_p95 = %.1f us\n", us[us.size() * 95 / 100]);
}

void bench_state_fanout(Served& served) {
    constexpr int kPages = 16;
    constexpr int kChanges = 2000;
    std::vector<std::unique_ptr<Client>> pages;
    for (int i = 0; i < kPages; ++i) {
        pages.push_back(std::make_unique<Client>(served.port()));
        pages.back()->send_request("GET", "/orvale-events", {"Accept: text/event-stream"});
        pages.back()->read_head();
        // The first chunk is consumed before the clock starts, so it is not counted among the
        // changes.
        pages.back()->read_chunk();
    }
    // A state of about the application's size (2 KiB of JSON).
    const std::string text(2000, 's');
    // Sized once and never resized; each reader writes only its own element, and the sum is taken
    // after the joins, so no lock is needed.
    std::vector<int> received(kPages, 0);
    std::vector<std::thread> readers;
    auto t0 = Clock::now();
    for (int p = 0; p < kPages; ++p) {
        // p is captured by value because the loop goes on changing it while the thread runs.
        readers.emplace_back([&, p] {
            for (int i = 0; i < kChanges; ++i) {
                // A reader that gets no chunk for 10 s gives up, and what it missed shows up as
                // lost. That wait also lengthens the measured time and lowers the printed rate.
                if (!pages[static_cast<std::size_t>(p)]->read_chunk(10s)) return;
                ++received[static_cast<std::size_t>(p)];
            }
        });
    }
    // Starts at 1 because the store begins with counter 0, so every edit really changes the state.
    for (int i = 1; i <= kChanges; ++i) {
        served.modify([&](BenchState& s) {
            s.counter = i;
            s.text = text;
        });
        // About the rate of a slider being dragged: far above what the program needs.
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& r : readers) r.join();
    double secs = seconds_since(t0);
    long total = 0;
    for (int n : received) total += n;
    std::printf("bench: state_events_delivered_16_pages = %.0f events/s\n", total / secs);
    // 16 pages times 2000 changes make 32000 expected events; 31990 received would print 10 lost.
    std::printf("bench: state_events_lost_16_pages = %ld events\n", long(kPages) * kChanges - total);
}

}  // namespace

int main() {
    Served served;
    // Only a failed start gives a nonzero exit code; a benchmark that stops early prints its error
    // and the next one still runs.
    if (!served.start()) return 1;
    bench_files(served);
    bench_callbacks(served);
    bench_state_fanout(served);
    return 0;
}
