// The server's reader of request heads: the scan that finds where a head ends and counts its
// fields before the HTTP parser sees it, then the parser on what the scan lets through.
//
// Input: two bytes choosing the field limit (0 to 255) and the size of the pieces the bytes
// arrive in (1 to 256), then the bytes a peer sends. The byte limit is 512 (the server's is
// 16 KiB, but a small one reaches its edges).
//
// Properties: the scan's answer does not depend on how the bytes arrive; a head it accepts ends
// at the first empty line, within the byte limit; and whatever the parser reads from it has no
// more fields than the limit, so that the parser never allocates for more.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string_view>

#include "lowlevel/head_scan.h"

namespace {

namespace http = boost::beast::http;
using frontdesk::detail::HeadScan;

constexpr std::size_t kByteLimit = 512;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The scan's answer with the bytes arriving in pieces of `piece` bytes.
HeadScan::End scan_in_pieces(std::string_view bytes, std::size_t field_limit, std::size_t piece) {
    HeadScan scan(kByteLimit, field_limit);
    HeadScan::End end;
    for (std::size_t have = 0; have < bytes.size();) {
        have = std::min(bytes.size(), have + piece);
        end = scan.step(bytes.substr(0, have));
        if (end.too_large || end.length > 0) break;
    }
    return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t field_limit = data[0];
    const std::size_t piece = std::size_t{data[1]} + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    const HeadScan::End whole = scan_in_pieces(bytes, field_limit, bytes.size() + 1);
    const HeadScan::End pieces = scan_in_pieces(bytes, field_limit, piece);
    // A head that ends past the byte limit is too large either way, whether or not it was seen
    // to end.
    if (whole.too_large != pieces.too_large || (!whole.too_large && whole.length != pieces.length))
        fault("the scan's answer depends on how the bytes arrive");
    if (whole.too_large || whole.length == 0) return 0;

    const std::string_view head = bytes.substr(0, whole.length);
    if (whole.length > kByteLimit) fault("a head over the byte limit was accepted");
    if (!head.ends_with("\r\n\r\n") || head.find("\r\n\r\n") != head.size() - 4)
        fault("the head does not end at its first empty line");

    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kByteLimit));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    if (ec || !parser.is_header_done()) return 0;
    const auto& fields = parser.get();
    if (static_cast<std::size_t>(std::distance(fields.begin(), fields.end())) > field_limit)
        fault("the parser read more fields than the limit");
    return 0;
}
