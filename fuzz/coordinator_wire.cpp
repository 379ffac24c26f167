// The bytes the tracker's ROS side reads from the master and the coordinator: a TCPROS connection
// header, the master's XML-RPC lookupService answer, a service reply body read field by field,
// and a peer's error text made valid UTF-8. The first byte picks the reader (modulo 4); for reply
// bodies the second byte picks the reply's fields (modulo 3: one string, one int32, none).
//
// A header that reads must encode back to the same bytes; a reply body's fields never reach past
// the body; a peer text always comes out as valid UTF-8, unchanged when it was valid.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <orvale/error.h>

#include "ros/wire.h"

namespace {

using namespace image_tracker::roslink;

[[noreturn]] void fault(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void check_one_line(const std::string& error) {
    if (error.empty() || error.find_first_of("\r\n") != std::string::npos)
        fault("error is not one line", error);
}

void connection_header(std::span<const std::uint8_t> bytes) {
    auto fields = parse_connection_header(bytes);
    if (!fields) return check_one_line(fields.error().to_text());
    auto encoded = encode_connection_header(*fields);
    if (!std::equal(encoded.begin() + 4, encoded.end(), bytes.begin(), bytes.end())) {
        fault("header does not encode back to its bytes");
    }
    for (const auto& [key, value] : *fields) {
        const std::string* found = header_field(*fields, key);
        if (!found) fault("field not found by its own key", key);
    }
}

void lookup_reply(std::string_view text) {
    auto reply = parse_lookup_reply(text);
    if (!reply) return;  // the master's status line may be quoted in the error as it came
    if (reply->code < -1000000 || reply->code > 1000000) fault("code out of range");
    if (reply->status.size() > text.size() || reply->uri.size() > text.size())
        fault("value longer than the reply");
}

void reply_body(std::uint8_t shape, std::span<const std::uint8_t> body) {
    BodyReader r(body);
    switch (shape % 3) {
        case 0: {
            auto s = r.string("version");
            if (!s) return check_one_line(s.error().to_text());
            if (s->size() + 4 > body.size()) fault("string longer than the body");
            if (orvale::check_utf8(*s)) fault("string accepted that is not UTF-8", *s);
            break;
        }
        case 1: {
            auto port = r.i32("port");
            if (!port) return check_one_line(port.error().to_text());
            break;
        }
        default:
            break;
    }
    auto end = r.finish();
    if (!end) return check_one_line(end.error().to_text());
    if (shape % 3 == 2 && !body.empty()) fault("bytes left over accepted");
}

void peer_text(std::string_view bytes) {
    std::string out = lossy_utf8(bytes);
    if (orvale::check_utf8(out)) fault("output is not UTF-8", out);
    if (!orvale::check_utf8(bytes) && out != bytes) fault("valid text changed", bytes);
    if (out.size() > 3 * bytes.size()) fault("output grew beyond one replacement per byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::span<const std::uint8_t> rest(data + 2, size - 2);
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 4) {
        case 0:
            connection_header(rest);
            break;
        case 1:
            lookup_reply(text);
            break;
        case 2:
            reply_body(data[1], rest);
            break;
        default:
            peer_text(text);
            break;
    }
    return 0;
}
