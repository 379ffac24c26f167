/*
 * Checks that the version test accepts exactly the numbers of the header, and that the readiness
 * check also depends on the floating-point rounding mode of the calling thread.
 */
#include "imageops/version.h"

#include <cfenv>

#include <gtest/gtest.h>

#include "test_support.h"

namespace imageops {
namespace {

TEST(Version, TheLinkedCodeIsReady) {
    auto r = imageops_check_version();
    EXPECT_TRUE(r) << r.error().to_text();
    EXPECT_EQ(lib_version().name, "imageops");
}

TEST(Version, OnlyTheHeaderVersionIsAccepted) {
    struct Case {
        std::int32_t major, minor, update;
        bool ok;
    };
    // The match is exact in both directions: one update older or newer is refused, just like
    // another minor or major number.
    const Case cases[] = {
        {header_version_major, header_version_minor, header_version_update, true},
        {header_version_major, header_version_minor, header_version_update - 1, false},
        {header_version_major, header_version_minor, header_version_update + 1, false},
        {header_version_major, header_version_minor + 1, header_version_update, false},
        {header_version_major + 1, 0, 0, false},
        {header_version_major - 1, header_version_minor, header_version_update, false},
    };
    for (const auto& c : cases) {
        // Starts from the real library version and replaces just the three numbers, so they alone
        // decide the outcome.
        LibVersion v = lib_version();
        v.major = c.major;
        v.minor = c.minor;
        v.update = c.update;
        auto r = check_lib_version(v);
        EXPECT_EQ(static_cast<bool>(r), c.ok) << c.major << "." << c.minor << "." << c.update;
        if (!r) {
            EXPECT_TRUE(r.error().is<MismatchedCompileRuntimeVersions>());
            EXPECT_EQ(r.error().to_text(), "MismatchedCompileRuntimeVersions");
        }
    }
}

TEST(Version, ARoundingModeOtherThanNearestIsNotReady) {
    // Conversion to 8 bits rounds halves to even only while the thread rounds to nearest.
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    auto r = imageops_check_version();
    // Restored before the expectation, so that neither the reporting nor later tests on this
    // thread run with upward rounding.
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(test::status_of(r), status::not_ready_err);
}

}  // namespace
}  // namespace imageops
