// The test program's stall file as the frame thread looks at it while the test writes it.
#include "stall_file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir/temp_dir.h"

namespace orvale::testing_support {
namespace {

// The line "60\n" cut at every byte: the part written so far is not taken and the file stays;
// once the rest is appended the whole line is taken, once, and the file goes.
TEST(StallFile, OnlyItsWholeLineIsTakenAndOnce) {
    const temp_dir::TempDir dir("orvale-stall-");
    const std::string path = (dir.path() / "stall").native();
    EXPECT_EQ(take_stall_seconds(path), std::nullopt);
    const std::string line = "60\n";
    for (std::size_t cut = 0; cut < line.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        { std::ofstream(path) << line.substr(0, cut); }
        EXPECT_EQ(take_stall_seconds(path), std::nullopt);
        EXPECT_TRUE(std::filesystem::exists(path));
        { std::ofstream(path, std::ios::app) << line.substr(cut); }
        EXPECT_EQ(take_stall_seconds(path), 60);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(take_stall_seconds(path), std::nullopt);
    }
}

}  // namespace
}  // namespace orvale::testing_support
