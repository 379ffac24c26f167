// What the benches read of an FMF file the program may still be writing: its header's frame count
// once the header is whole, and whether the file is whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvale::bench {

// The frame count the file's header holds; none while the file is missing or its header is cut
// short (the writer has created the file and not yet written all of the header).
std::optional<std::uint64_t> fmf_frame_count(const std::filesystem::path& p);

// The number of frames in the file when it is whole: its header is whole and names chunks of
// `frame_bytes` image bytes each after their 8-byte time stamp (the frames the caller recorded),
// only whole chunks follow it (none cut short), and the header's count names exactly those; none
// otherwise. A file of frames of another size is not the caller's recording whole, however its
// own chunks add up.
std::optional<std::uint64_t> whole_fmf_frames(const std::filesystem::path& p, std::uint64_t frame_bytes);

}  // namespace orvale::bench
