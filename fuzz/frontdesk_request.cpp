// One request through the browser service: Host and Origin checks, the session cookie and its
// token, routing, embedded files, the Accept header of event-stream requests, and the callback
// body with its JSON reader. The frame selection of event-stream paths and the acknowledgement
// reader run on what the service hands on.
//
// Input: one flag byte, then the request as text: "METHOD TARGET", header lines "Name: value",
// an empty line, and the body. Flag bits: 1 the server is bound to loopback only (else to any
// address, on a machine named "fuzzhost.example"), 2 the body is over the size limit, 4 the
// connection fails while the body comes in, 8 the body's chunked framing is malformed, 16 the
// server has no body memory left.
// "@COOKIE@" in a header value stands for a valid session cookie ("orvale-client=<token>"), so
// that inputs reach the paths behind the token check.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_event.h"
#include "frontdesk/embedded.h"
#include "frontdesk/service.h"
#include "http_video_streaming/acknowledgement.h"
#include "orvale/log.h"

namespace {

namespace asio = orvale::asio;
using frontdesk::BodyError;
using frontdesk::Request;
using frontdesk::Response;

constexpr std::string_view kEventsPrefix = "/orvale-events";
constexpr std::string_view kCookieMarker = "@COOKIE@";

[[noreturn]] void fault(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

std::vector<std::uint8_t> gzip(std::string_view text) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fault("deflateInit2");
    std::vector<std::uint8_t> out(deflateBound(&zs, text.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) fault("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

const std::string kIndex = "<!doctype html><title>orvale</title>";
const std::string kStyle = "body{margin:0}";

struct Fixture {
    std::vector<std::uint8_t> index_gz = gzip(kIndex);
    std::vector<std::uint8_t> broken_gz = [] {
        auto g = gzip("this member is damaged on purpose");
        g[g.size() / 2] ^= 0xff;
        return g;
    }();
    std::vector<frontdesk::EmbeddedFile> entries{
        {"build/index.html", frontdesk::Compression::Gzip, index_gz},
        {"build/style.css",
         frontdesk::Compression::None,
         {reinterpret_cast<const std::uint8_t*>(kStyle.data()), kStyle.size()}},
        {"build/broken.js", frontdesk::Compression::Gzip, broken_gz},
    };
    frontdesk::EmbeddedFileList files{entries};

    asio::io_context io;
    std::optional<frontdesk::FrontdeskService> service;
    std::optional<orvale::Receiver<frontdesk::EventStreamConnection>> connections;
    std::optional<orvale::Receiver<frontdesk::CallbackWithSession>> callbacks;
    std::string cookie;
    std::shared_ptr<const std::vector<std::string>> host_names =
        std::make_shared<const std::vector<std::string>>(
            std::vector<std::string>{"fuzzhost", "fuzzhost.example"});

    Fixture() {
        // Every log record is formatted, as in a program logging at trace level, but goes nowhere.
        orvale::log::set_filter_spec("trace");
        frontdesk::FrontdeskConfig config;
        config.serve_path_prefix = "build/";
        config.embedded_files = &files;
        config.channel_capacity = 10;
        config.cookie_name = "orvale-client";
        config.refuse_callback = http_video_streaming::acknowledgement_refusal;
        auto [s, rx] =
            frontdesk::FrontdeskService::create(config, "fuzz-secret", 10, std::string(kEventsPrefix));
        service.emplace(std::move(s));
        connections.emplace(std::move(rx));
        callbacks.emplace(service->add_callback_listener(10));

        Request first;
        first.method = "GET";
        first.target = "/";
        first.headers = {{"Host", "127.0.0.1:3440"}};
        first.loopback_only = true;
        Response r = run(std::move(first));
        auto set_cookie = r.header("Set-Cookie");
        if (!set_cookie) fault("no session cookie for a first request");
        cookie = std::string(set_cookie->substr(0, set_cookie->find(';')));
        drain();
    }

    Response run(Request request) {
        std::optional<Response> out;
        asio::co_spawn(io, service->call(std::move(request)), [&](std::exception_ptr e, Response r) {
            if (e) fault("the service threw");
            out = std::move(r);
        });
        io.run();
        io.restart();
        if (!out) fault("the service did not answer");
        return std::move(*out);
    }

    // Takes what the service handed on, as the application would.
    void drain() {
        while (auto c = connections->try_recv()) {
            for (bool named_only : {false, true}) {
                (void)http_video_streaming::detail::selector_for_path(c->path, kEventsPrefix, named_only);
            }
        }
        while (auto cb = callbacks->try_recv()) {
            if (cb->callback.name == "firehose_callback") {
                (void)http_video_streaming::decode_firehose_callback_inner(cb->callback.args);
            }
        }
    }
};

std::string with_cookie(std::string_view value, const std::string& cookie) {
    std::string out;
    for (;;) {
        auto at = value.find(kCookieMarker);
        out += value.substr(0, at);
        if (at == std::string_view::npos) return out;
        out += cookie;
        value.remove_prefix(at + kCookieMarker.size());
    }
}

std::string_view next_line(std::string_view& rest) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

void check_response(const Response& r) {
    if (r.status < 100 || r.status > 599) fault("status out of range");
    for (const auto& h : r.headers) {
        if (h.name.find_first_of("\r\n:") != std::string::npos ||
            h.value.find_first_of("\r\n") != std::string::npos) {
            fault("header that would split the response", h.name + ": " + h.value);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture f;
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    Request request;
    std::string_view line = next_line(rest);
    auto space = line.find(' ');
    request.method = std::string(line.substr(0, space));
    request.target = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
    while (!rest.empty()) {
        line = next_line(rest);
        if (line.empty()) break;
        auto colon = line.find(':');
        std::string_view value =
            colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        request.headers.push_back({std::string(line.substr(0, colon)), with_cookie(value, f.cookie)});
    }
    request.loopback_only = (flags & 1) != 0;
    if (!request.loopback_only) request.host_names = f.host_names;
    std::string body(rest);
    std::optional<BodyError> body_error;
    if (flags & 2) body_error = BodyError::TooLarge;
    if (flags & 4) body_error = BodyError::Failed;
    if (flags & 8) body_error = BodyError::Malformed;
    if (flags & 16) body_error = BodyError::Busy;
    request.read_body = [body = std::move(body),
                         body_error]() -> asio::awaitable<orvale::Result<std::string, BodyError>> {
        if (body_error) co_return orvale::fail(*body_error);
        co_return body;
    };

    Response r = f.run(std::move(request));
    check_response(r);
    f.drain();
    return 0;
}
