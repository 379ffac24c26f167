#include "orvale_app/env_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "orvale/log.h"
#include "temp_dir/temp_dir.h"
#include "test_support.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;

TEST(ParseEnvText, AssignmentsExportQuotesAndSkippedLines) {
    const auto got = parse_env_text(
        "# comment\n\nA=1\nexport B = two words \n C=\"q \\\"x\\\"\\n\" # note\nD='single $X'\n1BAD=x\nno "
        "equals\n"
        "E=\"unclosed\nF=\r\n");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"A", "1"}, {"B", "two words"}, {"C", "q \"x\"\n"}, {"D", "single $X"}, {"F", ""}};
    EXPECT_EQ(got, want);
}

class EnvFile : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "a" / "b");
        ::unsetenv("ORVALE_TEST_ENV_A");
        ::unsetenv("ORVALE_TEST_ENV_B");
    }
    void TearDown() override {
        ::unsetenv("ORVALE_TEST_ENV_A");
        ::unsetenv("ORVALE_TEST_ENV_B");
    }
    void write(const fs::path& p, const std::string& text, mode_t mode) {
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
    }
    temp_dir::TempDir tmp_{"orvale-env-"};
    const fs::path root_ = tmp_.path();
};

TEST_F(EnvFile, NearestFileIsLoadedAndPresentVariablesKeepTheirValue) {
    write(root_ / ".env", "ORVALE_TEST_ENV_A=far\n", 0600);
    write(root_ / "a" / ".env", "ORVALE_TEST_ENV_A=near\nORVALE_TEST_ENV_B=near\n", 0600);
    ::setenv("ORVALE_TEST_ENV_B", "kept", 1);
    auto out = load_env_file(root_ / "a" / "b");
    EXPECT_TRUE(out.loaded);
    EXPECT_EQ(out.path, root_ / "a" / ".env");
    EXPECT_STREQ(std::getenv("ORVALE_TEST_ENV_A"), "near");
    EXPECT_STREQ(std::getenv("ORVALE_TEST_ENV_B"), "kept");
}

TEST_F(EnvFile, FileWritableByOthersIsSkipped) {
    for (mode_t mode : {0620, 0602}) {
        write(root_ / "a" / ".env", "ORVALE_TEST_ENV_A=planted\n", mode);
        auto out = load_env_file(root_ / "a" / "b");
        EXPECT_FALSE(out.loaded);
        EXPECT_EQ(out.note, "is writable by group or others");
        EXPECT_EQ(std::getenv("ORVALE_TEST_ENV_A"), nullptr);
    }
}

// The file is the test's own; expecting another owner makes it a file planted by someone else.
TEST_F(EnvFile, FileOwnedByAnotherUserIsSkipped) {
    write(root_ / "a" / ".env", "ORVALE_TEST_ENV_A=planted\n", 0600);
    auto out = load_env_file(root_ / "a" / "b", ::geteuid() + 1);
    EXPECT_EQ(out.path, root_ / "a" / ".env");
    EXPECT_FALSE(out.loaded);
    EXPECT_EQ(out.note, "is owned by another user");
    EXPECT_EQ(std::getenv("ORVALE_TEST_ENV_A"), nullptr);

    out = load_env_file(root_ / "a" / "b", ::geteuid());
    EXPECT_TRUE(out.loaded) << out.note;
    EXPECT_STREQ(std::getenv("ORVALE_TEST_ENV_A"), "planted");
}

// A refused file is a warning that names it and the reason, since the user's settings in it are
// not in force; a directory named ".env" (a Python virtual environment) is no warning.
TEST_F(EnvFile, SkippedFileIsAWarningNamingItAndWhy) {
    log::set_filter_spec("info");
    const fs::path file = root_ / "a" / ".env";
    write(file, "ORVALE_TEST_ENV_A=set\n", 0664);
    {
        testing_support::LogRecorder logs;
        log_env_file_outcome(load_env_file(root_ / "a" / "b"));
        const std::string text = logs.text();
        EXPECT_NE(text.find("WARN"), std::string::npos) << text;
        EXPECT_NE(text.find("skipping \"" + file.string() + "\": it is writable by group or others"),
                  std::string::npos)
            << text;
    }
    fs::remove(file);
    fs::create_directory(file);
    {
        testing_support::LogRecorder logs;
        auto out = load_env_file(root_ / "a" / "b");
        EXPECT_FALSE(out.loaded);
        log_env_file_outcome(out);
        EXPECT_EQ(logs.text(), "");
    }
    log::set_filter_spec("");
}

// Without a file in the test's folder the search goes on above it, where the machine may or may
// not have one: the outcome is the nearest one that opens there, or none.
TEST_F(EnvFile, NoFileIsNoError) {
    std::optional<fs::path> nearest;
    for (fs::path dir = root_; !nearest; dir = dir.parent_path()) {
        if (::access((dir / ".env").c_str(), R_OK) == 0) nearest = dir / ".env";
        if (dir == dir.parent_path()) break;
    }
    auto out = load_env_file(root_ / "a" / "b");
    EXPECT_EQ(out.path, nearest);
    EXPECT_EQ(std::getenv("ORVALE_TEST_ENV_A"), nullptr);
    if (!nearest) {
        EXPECT_FALSE(out.loaded);
        EXPECT_EQ(out.note, "");
    }
}

}  // namespace
}  // namespace orvale
