// The video stream over real loopback HTTP: pages open the event stream of the frontdesk
// server, read frame events and acknowledge them with the "firehose_callback" callback.
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include "frontdesk_harness/harness.h"
#include "http_test_client/client.h"
#include "orvale/log.h"

namespace http_video_streaming {
namespace {

using namespace std::chrono_literals;
using frontdesk_harness::Harness;
using HttpConnection = http_test_client::Connection;
using nlohmann::json;

constexpr const char* kCookie = "orvale-client";

// One browser page: its event stream and a second connection for its callbacks.
class Page {
public:
    Page(Harness& h, const std::string& path = "/orvale-events")
        : h_(h), stream_(h.port(), 3s), posts_(h.port(), 3s) {
        EXPECT_TRUE(stream_.send_request("GET", path, {"Accept: text/event-stream"}));
        auto head = stream_.read_head();
        EXPECT_TRUE(head.status == 200);
        cookie_ = http_test_client::cookie_value(head, kCookie).value_or("");
        auto first = stream_.next_event();
        EXPECT_TRUE(first && first->starts_with("{\"frontdesk\":")) << "the state event comes first";
        // The page is known to the streaming thread once the application's table holds it.
        auto note = h.connection_notes().recv_for(3s);
        EXPECT_TRUE(note && note->connected);
        if (note) key_ = note->connection_key;
        for (int i = 0; i < 300 && !h.has_connection(key_); ++i) std::this_thread::sleep_for(10ms);
    }

    std::uint64_t key() const { return key_; }

    // The next frame event; state events on the way are skipped.
    std::optional<json> next_frame() {
        for (;;) {
            auto ev = stream_.next_event();
            if (!ev) return std::nullopt;
            json j = json::parse(*ev);
            if (!j.contains("frontdesk")) return j;
        }
    }
    std::optional<std::string> next_raw_frame() {
        for (;;) {
            auto ev = stream_.next_event();
            if (!ev || !ev->starts_with("{\"frontdesk\"")) return ev;
        }
    }

    // Acknowledges a frame event as the live view does and waits until the callback task has
    // taken it, so that it counts from the next frame on.
    void ack(const json& frame) {
        json body = {
            {"name", "firehose_callback"},
            {"args",
             {{"ck", frame["ck"]}, {"fno", frame["fno"]}, {"ts", frame["ts"]}, {"name", frame["name"]}}}};
        ASSERT_TRUE(posts_.send_request(
            "POST", "/callback",
            {"Cookie: " + std::string(kCookie) + "=" + cookie_, "Content-Type: application/json"},
            body.dump()));
        auto res = posts_.read_response();
        ASSERT_TRUE(res.status == 200);
        auto cb = h_.callbacks().recv_for(3s);
        ASSERT_TRUE(cb);
        EXPECT_EQ(cb->callback.name, "firehose_callback");
    }

    // Posts a callback body as it is; the status of the answer.
    int post(const json& body) {
        posts_.send_request(
            "POST", "/callback",
            {"Cookie: " + std::string(kCookie) + "=" + cookie_, "Content-Type: application/json"},
            body.dump());
        return posts_.read_response().status;
    }

    void close() { stream_.close(); }
    HttpConnection& stream() { return stream_; }

private:
    Harness& h_;
    HttpConnection stream_;
    HttpConnection posts_;
    std::string cookie_;
    std::uint64_t key_ = 0;
};

struct Fixture : ::testing::Test {
    std::shared_ptr<std::atomic<int>> encodes = std::make_shared<std::atomic<int>>(0);
    std::size_t jpeg_size = 3;
    std::unique_ptr<Harness> harness;

    void start(std::size_t fake_jpeg_size = 3) {
        jpeg_size = fake_jpeg_size;
        frontdesk_harness::HarnessOptions o;
        auto count = encodes;
        o.encoder = [count, fake_jpeg_size](const grabline::Frame&, std::uint8_t quality) {
            EXPECT_EQ(quality, 80);
            ++*count;
            return orvale::Result<std::vector<std::uint8_t>, convert_image::Error>(
                std::vector<std::uint8_t>(fake_jpeg_size, 0xab));
        };
        auto h = Harness::start(std::move(o), frontdesk_harness::default_server_state(64, 48));
        ASSERT_TRUE(h) << h.error().to_text();
        harness = std::move(*h);
    }

    void push(std::uint64_t fno, std::optional<std::string> name = std::nullopt) {
        FirehoseFrame f;
        f.frame = frontdesk_harness::synthetic_mono8_frame(64, 48, fno);
        f.name = std::move(name);
        ASSERT_TRUE(harness->push_frame(std::move(f)));
    }
};

using StreamingOverHttp = Fixture;

TEST_F(StreamingOverHttp, APageThatNeverAcknowledgesGetsExactlyOneFrame) {
    start();
    Page silent(*harness);
    Page pacer(*harness);  // acknowledges everything; its frames show how far the stream has got
    for (std::uint64_t fno = 0; fno < 5; ++fno) {
        push(fno);
        auto f = pacer.next_frame();
        ASSERT_TRUE(f);
        EXPECT_EQ((*f)["fno"], fno);
        pacer.ack(*f);
    }
    auto first = silent.next_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["fno"], 0);
    EXPECT_EQ((*first)["ck"], silent.key());
    // Every frame has passed the streaming thread (the pacer has them all): nothing more comes.
    silent.stream().set_timeout(300ms);
    EXPECT_FALSE(silent.next_frame());
}

TEST_F(StreamingOverHttp, AcknowledgementsWithOverlongFrameNamesAreRefusedAndNeverQueued) {
    start();
    Page page(*harness);
    push(0);
    auto f = page.next_frame();
    ASSERT_TRUE(f);
    auto acknowledgement = [&](std::string name) {
        return json{{"name", "firehose_callback"},
                    {"args", {{"ck", (*f)["ck"]}, {"fno", (*f)["fno"]}, {"ts", (*f)["ts"]}, {"name", name}}}};
    };
    EXPECT_EQ(page.post(acknowledgement(std::string(257, 'n'))), 400);
    EXPECT_EQ(page.post(acknowledgement(std::string(512 * 1024, 'n'))), 400);
    EXPECT_FALSE(harness->callbacks().recv_for(200ms)) << "a refused callback reached a listener";
    // Refused acknowledgements do not count: the page still waits for its first one.
    push(1);
    page.stream().set_timeout(300ms);
    EXPECT_FALSE(page.next_frame());
    page.stream().set_timeout(3s);
    EXPECT_EQ(page.post(acknowledgement(std::string(256, 'n'))), 200);
    ASSERT_TRUE(harness->callbacks().recv_for(3s));
    push(2);
    auto next = page.next_frame();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["fno"], 2);
}

TEST_F(StreamingOverHttp, AFrameOfferedBeforeTheAcknowledgementIsNeverSentLater) {
    start();
    Page page(*harness);
    Page pacer(*harness);
    push(0);
    auto f0 = page.next_frame();
    ASSERT_TRUE(f0);
    auto p0 = pacer.next_frame();
    ASSERT_TRUE(p0);
    pacer.ack(*p0);

    push(1);  // the page has not acknowledged frame 0 yet: it misses frame 1
    auto p1 = pacer.next_frame();
    ASSERT_TRUE(p1 && (*p1)["fno"] == 1);
    pacer.ack(*p1);

    page.ack(*f0);
    push(2);
    auto f = page.next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["fno"], 2) << "frame 1 was dropped for this page, not queued";
}

TEST_F(StreamingOverHttp, EachFrameIsEncodedOnceForAllPagesWhichDifferOnlyInTsAndCk) {
    start(4000);
    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < 4; ++i) pages.push_back(std::make_unique<Page>(*harness));
    for (std::uint64_t fno = 0; fno < 3; ++fno) {
        push(fno);
        std::set<std::uint64_t> keys;
        std::string common;
        for (auto& p : pages) {
            auto raw = p->next_raw_frame();
            ASSERT_TRUE(raw);
            json j = json::parse(*raw);
            EXPECT_EQ(j["fno"], fno);
            EXPECT_EQ(j["ck"], p->key());
            keys.insert(j["ck"].get<std::uint64_t>());
            const auto ts = raw->find("\"ts\":");
            const auto name = raw->find(",\"name\":");
            std::string rest = raw->substr(0, ts) + raw->substr(name);
            if (common.empty()) common = rest;
            EXPECT_EQ(rest, common);
            p->ack(j);
        }
        EXPECT_EQ(keys.size(), 4u);
        EXPECT_EQ(encodes->load(), static_cast<int>(fno + 1)) << "one encoding per frame";
    }
}

TEST_F(StreamingOverHttp, AGonePageIsNotEncodedFor) {
    start();
    Page sync(*harness, "/orvale-events/sync");  // takes only frames named "sync"
    {
        Page gone(*harness);
        gone.close();
        // Wait until the server has noticed the close: the connection leaves the table then.
        auto noticed = [&] {
            return !harness->has_connection(gone.key()) || harness->connection_closed(gone.key());
        };
        for (int i = 0; i < 300 && !noticed(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(noticed());
    }
    push(0);  // only the gone page would take it
    push(1, "sync");
    auto f = sync.next_frame();
    ASSERT_TRUE(f && (*f)["fno"] == 1);
    EXPECT_EQ(encodes->load(), 1) << "frame 0 was not encoded for the gone page";
}

TEST_F(StreamingOverHttp, NamedStreamsTakeOnlyTheirFrames) {
    start();
    Page named(*harness, "/orvale-events/cam1");
    Page all(*harness);
    const std::optional<std::string> names[] = {"cam2", std::nullopt, "cam1"};
    for (std::uint64_t fno = 0; fno < 3; ++fno) {
        push(fno, names[fno]);
        auto f = all.next_frame();
        ASSERT_TRUE(f && (*f)["fno"] == fno);
        all.ack(*f);
    }
    auto f = named.next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["fno"], 2);
    EXPECT_EQ((*f)["name"], "cam1");
}

TEST_F(StreamingOverHttp, APageThatStopsReadingDoesNotHoldUpTheOthers) {
    start(512 * 1024);  // large events fill the stalled page's buffers quickly
    Page stalled(*harness);
    Page reader(*harness);
    // The stalled page keeps acknowledging (from its other connection) but never reads its
    // stream, so its buffers fill up; the reader must still get every frame.
    for (std::uint64_t fno = 0; fno < 60; ++fno) {
        push(fno);
        auto f = reader.next_frame();
        ASSERT_TRUE(f) << "frame " << fno << " did not reach the reading page";
        EXPECT_EQ((*f)["fno"], fno);
        reader.ack(*f);
        json ack = {{"ck", stalled.key()}, {"fno", fno}, {"ts", (*f)["ts"]}, {"name", nullptr}};
        stalled.ack(ack);
    }
}

TEST_F(StreamingOverHttp, FramesThatCannotBeEncodedAreShownToNoPageAndLoggedOnce) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    orvale::log::add_sink(sink);
    frontdesk_harness::HarnessOptions o;  // the real encoder: MONO16 is not converted
    auto h = Harness::start(std::move(o), frontdesk_harness::default_server_state(64, 48));
    ASSERT_TRUE(h) << h.error().to_text();
    harness = std::move(*h);
    Page page(*harness);
    for (std::uint64_t fno = 0; fno < 3; ++fno) {
        FirehoseFrame f;
        f.frame = frontdesk_harness::synthetic_mono8_frame(4, 4, fno);
        f.frame.pixel_format = grabline::PixelFormat::mono16(grabline::Endianness::Little);
        f.frame.stride = 8;
        f.frame.image_data.resize(32);
        ASSERT_TRUE(harness->push_frame(std::move(f)));
    }
    FirehoseFrame shown;
    shown.frame = frontdesk_harness::synthetic_mono8_frame(4, 4, 3);
    ASSERT_TRUE(harness->push_frame(std::move(shown)));

    auto f = page.next_frame();
    ASSERT_TRUE(f) << "the page still gets the frames that can be shown";
    EXPECT_EQ((*f)["fno"], 3u);
    EXPECT_FALSE(harness->firehose_error());
    orvale::log::remove_sink(sink);
    int records = 0;
    for (const auto& line : sink->last_formatted()) {
        if (line.find("live view: frame not shown: convert_image::Error: Error(") != std::string::npos) {
            EXPECT_THAT(line, ::testing::HasSubstr("ERRO http_video_streaming"));
            ++records;
        }
    }
    EXPECT_EQ(records, 1) << "one record for a run of frames refused for the same reason";
}

}  // namespace
}  // namespace http_video_streaming
