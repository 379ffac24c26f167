/*
 * Compresses a text in memory into one complete gzip stream with zlib, in a single deflate call,
 * so the output buffer must be large enough before that call.
 */
#include "synthetic_data/gzip.h"

#include <zlib.h>

namespace synthetic_data {

std::vector<std::uint8_t> gzip_bytes(std::string_view text) {
    z_stream zs{};
    // 16 + MAX_WBITS: a gzip header and trailer around the deflate data.
    deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(deflateBound(&zs, text.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // The buffer was sized for the worst case; total_out is what deflate wrote.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace synthetic_data
