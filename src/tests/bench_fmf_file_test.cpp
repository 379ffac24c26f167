// The benches' reader of an FMF file the program may still be writing, against a file the
// recording's own writer made, cut at every byte as a reader can find it while it is written, and
// read as frames of another size than it holds.
#include "fmf_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "fmf/writer.h"
#include "temp_dir/temp_dir.h"

namespace orvale::bench {
namespace {

// Three 4x2 MONO8 frames: a 41-byte header and three 16-byte chunks.
std::string three_frame_file(const std::filesystem::path& path) {
    {
        auto w = fmf::FMFWriter::create(path, 4, 2, grabline::PixelFormat::mono8(),
                                        fmf::TimestampSource::CustomTimestamps);
        EXPECT_TRUE(w.has_value());
        grabline::Frame f;
        f.roi = {0, 0, 4, 2};
        f.stride = 4;
        f.pixel_format = grabline::PixelFormat::mono8();
        for (int n = 0; n < 3; ++n) {
            f.image_data.assign(8, static_cast<std::uint8_t>(n));
            EXPECT_TRUE(w->write_with_timestamp(f, 1000.0 + n).has_value());
        }
    }
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A header cut short names no count, however its first bytes read; once whole it names the
// count. The file is whole only at its full length: a cut chunk, or whole chunks the count does
// not name yet, are not.
TEST(BenchFmfFile, ACutFileNamesNoCountUntilItsHeaderIsWholeAndIsWholeOnlyWhenItsCountIs) {
    const temp_dir::TempDir dir("orvale-bench-fmf-");
    const std::string bytes = three_frame_file(dir.path() / "three.fmf");
    ASSERT_EQ(bytes.size(), 41u + 3 * 16);
    const auto cut_path = dir.path() / "cut.fmf";
    EXPECT_EQ(fmf_frame_count(cut_path), std::nullopt);
    EXPECT_EQ(whole_fmf_frames(cut_path, 8), std::nullopt);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        { std::ofstream(cut_path, std::ios::binary | std::ios::trunc) << bytes.substr(0, cut); }
        EXPECT_EQ(fmf_frame_count(cut_path), cut < 41 ? std::nullopt : std::optional<std::uint64_t>(3));
        EXPECT_EQ(whole_fmf_frames(cut_path, 8),
                  cut == bytes.size() ? std::optional<std::uint64_t>(3) : std::nullopt);
    }
}

// The writer's own header while frames go in: count 0 with no frame after it is whole (0 frames).
TEST(BenchFmfFile, AHeaderWithNoFrameYetIsAWholeEmptyFile) {
    const temp_dir::TempDir dir("orvale-bench-fmf-");
    const auto path = dir.path() / "empty.fmf";
    {
        auto w = fmf::FMFWriter::create(path, 4, 2, grabline::PixelFormat::mono8(),
                                        fmf::TimestampSource::CustomTimestamps);
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(fmf_frame_count(path), 0u);
        EXPECT_EQ(whole_fmf_frames(path, 8), 0u);
    }
}

// A bench knows the frame size it recorded: a file whose chunks are of another size is not its
// recording whole, though the file's own header and chunks agree with each other.
TEST(BenchFmfFile, AFileOfAnotherFrameSizeIsNotWhole) {
    const temp_dir::TempDir dir("orvale-bench-fmf-");
    const auto three = dir.path() / "three.fmf";  // 4x2 MONO8: 8 image bytes a frame
    three_frame_file(three);
    const auto empty = dir.path() / "empty.fmf";
    {
        auto w = fmf::FMFWriter::create(empty, 4, 2, grabline::PixelFormat::mono8(),
                                        fmf::TimestampSource::CustomTimestamps);
        ASSERT_TRUE(w.has_value());
    }
    struct Case {
        std::filesystem::path path;
        std::uint64_t frame_bytes;
        std::optional<std::uint64_t> whole;
    };
    const Case cases[] = {
        {three, 8, 3},
        {three, 16, std::nullopt},  // the same file taken for 4x4 or 16-bit frames
        {three, 7, std::nullopt},
        {three, 0, std::nullopt},
        {empty, 8, 0},
        {empty, 16, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string() + " read as frames of " + std::to_string(c.frame_bytes) +
                     " bytes");
        EXPECT_EQ(whole_fmf_frames(c.path, c.frame_bytes), c.whole);
    }
}

}  // namespace
}  // namespace orvale::bench
