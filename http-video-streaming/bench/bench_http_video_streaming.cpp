// Frames delivered per second and send-to-acknowledgement latency of the video stream over
// loopback HTTP, with clients that read the event stream and acknowledge every frame at once,
// as a live-view page at its highest update rate does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/loopback_service.h"
#include "frontdesk/highlevel.h"
#include "http_test_client/client.h"
#include "http_video_streaming/live_view.h"
#include "orvale_app/server_state.h"
#include "synthetic_data/frames.h"

using namespace std::chrono_literals;
using http_video_streaming::FirehoseFrame;
using HttpConnection = http_test_client::Connection;
namespace asio = orvale::asio;

namespace {

// Frame acknowledgements from the pages go on to the video-streaming thread, as the program's
// callback task hands them on; one that comes after the thread has ended is dropped.
asio::awaitable<void> forward_acknowledgements(orvale::Receiver<frontdesk::CallbackWithSession> callbacks,
                                               http_video_streaming::AcknowledgementSender acknowledgements) {
    for (;;) {
        std::optional<frontdesk::CallbackWithSession> cb = co_await callbacks.async_recv();
        if (!cb) break;
        if (cb->callback.name == "firehose_callback")
            (void)acknowledgements.acknowledge(cb->callback.args, cb->peer);
    }
}

// The browser back end as the program assembles it, with frames that the benchmark offers in
// place of a camera's: the service, the state broadcast, the connection events, the
// acknowledgements, and the video-streaming thread.
class Streaming {
public:
    static std::unique_ptr<Streaming> start(std::uint32_t width, std::uint32_t height,
                                            http_video_streaming::JpegEncoder encoder) {
        auto bound = bench_support::LoopbackService::bind({.callback_capacity = 10});
        if (!bound) {
            std::fprintf(stderr, "bind: %s\n", bound.error().to_text().c_str());
            return nullptr;
        }
        auto s = std::unique_ptr<Streaming>(new Streaming(std::move(*bound)));
        asio::io_context& io = s->service_->io();
        orvale::ServerState state;
        state.image_width = width;
        state.image_height = height;
        auto events = frontdesk::start_state_broadcast(
            io, std::make_shared<frontdesk::Store<orvale::ServerState>>(std::move(state)),
            s->service_->take_new_connections(),
            [](const orvale::ServerState& st) { return orvale::serialize_server_state(st); });
        auto [acks_tx, acks_rx] = http_video_streaming::make_acknowledgement_channel();
        s->live_view_.emplace(http_video_streaming::LiveView::create(
            std::move(acks_rx), std::move(events),
            {.events_path = "/orvale-events", .encode = std::move(encoder)}));
        asio::co_spawn(io, forward_acknowledgements(s->service_->take_callbacks(), std::move(acks_tx)),
                       asio::detached);
        // The frame thread never waits on this channel: a frame that finds it full is dropped.
        auto [frames_tx, frames_rx] = orvale::make_channel<FirehoseFrame>(4);
        s->frames_tx_ = std::move(frames_tx);
        s->firehose_ = std::thread([view = &*s->live_view_, frames = std::move(frames_rx)]() mutable {
            (void)view->stream(std::move(frames));
        });
        s->service_->run_in_thread();
        return s;
    }
    // Ending the frame channel ends the streaming thread (and with it the event streams); then
    // the loop stops.
    ~Streaming() {
        frames_tx_.reset();
        if (firehose_.joinable()) firehose_.join();
    }

    std::uint16_t port() const { return service_->port(); }
    void push_frame(FirehoseFrame frame) { (void)frames_tx_.try_send(std::move(frame)); }

private:
    explicit Streaming(std::unique_ptr<bench_support::LoopbackService> service)
        : service_(std::move(service)) {}
    std::unique_ptr<bench_support::LoopbackService> service_;
    std::optional<http_video_streaming::LiveView> live_view_;
    orvale::Sender<FirehoseFrame> frames_tx_;
    std::thread firehose_;
};

struct PageResult {
    std::uint64_t frames = 0;
    std::vector<double> delivery_ms;
    std::vector<double> latencies_ms;
    std::set<std::uint64_t> fnos;
};

std::string field(const std::string& ev, const char* key, std::size_t from) {
    const auto k = ev.find(key, from);
    if (k == std::string::npos) return {};
    auto start = k + std::strlen(key);
    auto end = ev.find_first_of(",}", start);
    return ev.substr(start, end - start);
}

// One page: read frame events, acknowledge each at once. It counts itself in `connected` once
// its first event, the state, has come: the connection event that announces it to the
// streaming thread is sent before that.
void run_page(std::uint16_t port, std::atomic<bool>& stop, std::atomic<int>& connected, PageResult& out) {
    HttpConnection stream(port, 2s), posts(port, 2s);
    if (!stream.send_request("GET", "/orvale-events", {"Accept: text/event-stream"})) return;
    auto head = stream.read_head();
    if (head.status == 0) return;
    if (!stream.next_event()) return;
    ++connected;
    const std::string cookie =
        "Cookie: orvale-client=" + http_test_client::cookie_value(head, "orvale-client").value_or("");
    while (!stop) {
        auto ev = stream.next_event();
        if (!ev) break;
        if (ev->starts_with("{\"frontdesk\"")) continue;
        // The small members follow the image text: search from its end.
        const auto tail = ev->rfind("\"fno\":");
        const std::string fno = field(*ev, "\"fno\":", tail);
        const std::string ts = field(*ev, "\"ts\":", tail);
        const std::string ck = field(*ev, "\"ck\":", tail);
        const std::string body = "{\"name\":\"firehose_callback\",\"args\":{\"ck\":" + ck +
                                 ",\"fno\":" + fno + ",\"ts\":" + ts + ",\"name\":null}}";
        const auto got = grabline::DateTime::now_utc();
        if (!posts.send_request("POST", "/callback", {cookie, "Content-Type: application/json"}, body)) break;
        if (posts.read_response().status == 0) break;
        auto sent = http_video_streaming::parse_rfc3339(ts.substr(1, ts.size() - 2));
        const auto now = grabline::DateTime::now_utc();
        if (sent) {
            if (auto ns = grabline::nanos_between(*sent, got))
                out.delivery_ms.push_back(static_cast<double>(*ns) * 1e-6);
            if (auto ns = grabline::nanos_between(*sent, now))
                out.latencies_ms.push_back(static_cast<double>(*ns) * 1e-6);
        }
        out.fnos.insert(std::stoull(fno));
        ++out.frames;
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A camera at up to 1000 frames/s for `duration`; the frame thread never waits on the channel.
// The seconds it ran.
double offer_frames(Streaming& h, std::uint32_t width, std::uint32_t height,
                    std::chrono::milliseconds duration) {
    std::vector<grabline::Frame> images;
    for (int i = 0; i < 8; ++i) images.push_back(synthetic_data::synthetic_mono8_frame(width, height, i * 5));
    const auto t0 = std::chrono::steady_clock::now();
    auto next = t0;
    std::uint64_t fno = 0;
    while (std::chrono::steady_clock::now() - t0 < duration) {
        http_video_streaming::FirehoseFrame f;
        f.frame = images[fno % images.size()];
        f.frame.frame_number = fno++;
        h.push_frame(std::move(f));
        next += 1ms;
        std::this_thread::sleep_until(next);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every page's result in one.
PageResult merged(const std::vector<PageResult>& results) {
    PageResult all;
    for (const auto& r : results) {
        all.frames += r.frames;
        all.latencies_ms.insert(all.latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
        all.delivery_ms.insert(all.delivery_ms.end(), r.delivery_ms.begin(), r.delivery_ms.end());
        all.fnos.insert(r.fnos.begin(), r.fnos.end());
    }
    return all;
}

void run(std::uint32_t width, std::uint32_t height, int pages, std::chrono::milliseconds duration) {
    auto encodes = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto encode_stats = std::make_shared<std::pair<std::vector<double>, std::size_t>>();  // ms each; bytes
    auto encoder = [encodes, encode_stats](const grabline::Frame& f, std::uint8_t q) {
        ++*encodes;
        const auto t = std::chrono::steady_clock::now();
        auto jpeg = convert_image::frame_to_jpeg(f, q);
        // Only the streaming thread calls the encoder.
        encode_stats->first.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
        if (jpeg) encode_stats->second = jpeg->size();
        return jpeg;
    };
    auto started = Streaming::start(width, height, std::move(encoder));
    if (!started) return;

    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::vector<PageResult> results(static_cast<std::size_t>(pages));
    std::vector<std::thread> clients;
    for (int i = 0; i < pages; ++i)
        clients.emplace_back(run_page, started->port(), std::ref(stop), std::ref(connected),
                             std::ref(results[i]));
    while (connected < pages) std::this_thread::sleep_for(1ms);
    const double secs = offer_frames(*started, width, height, duration);
    stop = true;
    // Frames keep coming until the back end ends; join after it has closed the streams.
    started.reset();
    for (auto& c : clients) c.join();
    const PageResult all = merged(results);

    const std::string tag = std::to_string(width) + "x" + std::to_string(height) + "_" +
                            std::to_string(pages) + (pages == 1 ? "_page" : "_pages");
    std::printf("bench: frames_per_s_per_page_%s = %.1f frames/s\n", tag.c_str(),
                static_cast<double>(all.frames) / pages / secs);
    std::printf("bench: ack_latency_median_%s = %.2f ms\n", tag.c_str(), percentile(all.latencies_ms, 0.5));
    std::printf("bench: event_delivery_median_%s = %.2f ms\n", tag.c_str(), percentile(all.delivery_ms, 0.5));
    std::printf("bench: ack_latency_p95_%s = %.2f ms\n", tag.c_str(), percentile(all.latencies_ms, 0.95));
    std::printf(
        "bench: jpeg_encodes_per_frame_%s = %.2f encodes\n", tag.c_str(),
        all.fnos.empty() ? 0.0 : static_cast<double>(encodes->load()) / static_cast<double>(all.fnos.size()));
    if (pages == 1) {
        std::printf("bench: jpeg_encode_median_ms_%ux%u = %.2f ms\n", width, height,
                    percentile(encode_stats->first, 0.5));
        std::printf("bench: jpeg_bytes_%ux%u = %zu bytes\n", width, height, encode_stats->second);
    }
    std::fflush(stdout);
}

}  // namespace

int main() {
    for (auto [w, h] : {std::pair{640u, 480u}, std::pair{1280u, 1024u}}) {
        for (int pages : {1, 4, 16}) run(w, h, pages, 3s);
    }
}
