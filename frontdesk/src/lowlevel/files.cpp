/*
 * Turns a request path into a table key by splitting, trimming and rejoining its segments, and
 * unpacks stored gzip bytes in memory. The two functions share no state. Both report failure as an
 * empty optional, which is not the same as an empty string: "/" gives an empty key.
 */
#include "lowlevel/files.h"

#include <zlib.h>

#include <vector>

namespace frontdesk::detail {

std::optional<std::string> relative_file_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::vector<std::string_view> segments;
    std::string_view rest = path.substr(1);
    for (;;) {
        auto slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    auto droppable = [](std::string_view s) { return s.empty() || s == "."; };
    std::size_t first = 0, last = segments.size();
    while (first < last && droppable(segments[first])) ++first;
    while (last > first && droppable(segments[last - 1])) --last;
    // Tested after the trimming, so "/./../a" is refused just like "/../a".
    if (first < last && segments[first] == "..") return std::nullopt;
    std::string out;
    for (std::size_t i = first; i < last; ++i) {
        if (i > first) out += '/';
        out += segments[i];
    }
    return out;
}

std::optional<std::string> gunzip(std::span<const std::uint8_t> member) {
    z_stream zs{};
    // 16 + MAX_WBITS: a gzip wrapper (RFC 1952) is required, not a raw or zlib stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    zs.next_in = const_cast<Bytef*>(member.data());
    zs.avail_in = static_cast<uInt>(member.size());
    std::string out;
    int rc = Z_OK;
    while (rc == Z_OK) {
        std::size_t have = out.size();
        // Grows by 16 KiB at first and then doubles: a full buffer goes 16384, 32768, 65536.
        out.resize(have + (have < 16384 ? 16384 : have));
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
        zs.avail_out = static_cast<uInt>(out.size() - have);
        rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(out.size() - zs.avail_out);
        // No progress with input left means the member is cut short.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
        // Z_BUF_ERROR is not fatal in zlib: with input left, the next round offers fresh output
        // space.
        if (rc == Z_BUF_ERROR) rc = Z_OK;
    }
    // Bytes after the member's end leave avail_in above zero and fail the whole call.
    bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!complete) return std::nullopt;
    return out;
}

}  // namespace frontdesk::detail
