#include "fmf_file.h"

#include <cstring>
#include <fstream>

namespace orvale::bench {

namespace {

// The fields of a version-1 header that follow the format text: bits per pixel, height and width
// (4 bytes each), then the chunk size and the frame count (8 bytes each).
constexpr std::uint64_t kFixedAfterFormat = 28;
// Longer than any format text a writer names; a larger length is not a header.
constexpr std::uint32_t kMaxFormatLength = 64;

struct Header {
    std::uint64_t size = 0;  // of the header itself
    std::uint64_t chunk = 0;
    std::uint64_t count = 0;
};

std::optional<Header> read_header(std::ifstream& in) {
    char head[8 + kMaxFormatLength + kFixedAfterFormat];
    if (!in.read(head, 8)) return std::nullopt;
    std::uint32_t len = 0;
    std::memcpy(&len, head + 4, 4);
    if (len > kMaxFormatLength) return std::nullopt;
    if (!in.read(head + 8, static_cast<std::streamsize>(len + kFixedAfterFormat))) return std::nullopt;
    Header h;
    h.size = 8 + len + kFixedAfterFormat;
    std::memcpy(&h.chunk, head + 8 + len + 12, 8);
    std::memcpy(&h.count, head + 8 + len + 20, 8);
    return h;
}

}  // namespace

std::optional<std::uint64_t> fmf_frame_count(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    const auto h = read_header(in);
    if (!h) return std::nullopt;
    return h->count;
}

std::optional<std::uint64_t> whole_fmf_frames(const std::filesystem::path& p, std::uint64_t frame_bytes) {
    std::ifstream in(p, std::ios::binary);
    const auto h = read_header(in);
    std::error_code ec;
    // The size is taken after the header was read: a chunk that lands in between is then counted
    // as a frame the header does not name yet, and the file is not whole.
    const auto size = std::filesystem::file_size(p, ec);
    if (!h || ec || h->chunk == 0 || h->chunk != 8 + frame_bytes || size < h->size) return std::nullopt;
    const std::uint64_t frames_bytes = size - h->size;
    if (frames_bytes % h->chunk != 0 || frames_bytes / h->chunk != h->count) return std::nullopt;
    return h->count;
}

}  // namespace orvale::bench
