#include "orvale_app/fatal_exit.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace orvale {
namespace {

using testing_support::ChildEnd;
using testing_support::run_child;

using namespace std::chrono_literals;

std::function<void()> writes(int fd, std::string text) {
    return [fd, text = std::move(text)] { (void)!::write(fd, text.data(), text.size()); };
}

// A failure that follows from another part's end (a closed channel) comes first in time, but the
// part's own report, which comes later, is the one written; the open files are finished after it.
TEST(FatalExit, TheCauseIsReportedOnceThoughTheConsequenceFailsFirst) {
    ChildEnd end = run_child([](int out) {
        auto finisher = add_exit_finisher(writes(out, "finished\n"));
        std::thread([out] { end_process_after_peer(writes(out, "closed channel\n")); }).detach();
        std::this_thread::sleep_for(300ms);
        end_process_with_report(writes(out, "the cause\n"));
    });
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.output, "the cause\nfinished\n");
}

// Two failures of their own: the first to claim reports, the second stays silent. The second
// failure comes only once the first has claimed the end, however late a busy machine runs either
// thread; the first then leaves it half a second to report wrongly before it reports.
TEST(FatalExit, OnlyTheFirstOfTwoFailuresReports) {
    ChildEnd end = run_child([](int out) {
        std::promise<void> claimed;
        std::thread([out, first_claimed = claimed.get_future()]() mutable {
            first_claimed.wait();
            end_process_with_report(writes(out, "second\n"));
        }).detach();
        ASSERT_TRUE(claim_process_end());
        ASSERT_TRUE(claim_process_end());  // the same thread keeps its claim
        claimed.set_value();
        std::this_thread::sleep_for(500ms);
        end_process_with_report(writes(out, "first\n"));
    });
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.output, "first\n");
}

// A consequence whose cause never reports (a part that ended quietly) still ends the process,
// with its own report, so that the program cannot hang.
TEST(FatalExit, AConsequenceWithoutACauseReportsAfterTheWait) {
    const auto start = std::chrono::steady_clock::now();
    ChildEnd end = run_child([](int out) { end_process_after_peer(writes(out, "closed channel\n")); });
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.output, "closed channel\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, kPeerReportWait);
}

// Finishers run once, in the order of registration; one whose handle is gone does not run.
TEST(FatalExit, FinishersRunOnceInOrderWhileRegistered) {
    ChildEnd end = run_child([](int out) {
        auto a = add_exit_finisher(writes(out, "a\n"));
        auto gone = add_exit_finisher(writes(out, "gone\n"));
        auto b = add_exit_finisher(writes(out, "b\n"));
        gone.reset();
        ASSERT_TRUE(claim_process_end());
        run_exit_finishers();
        run_exit_finishers();
        end_process_with_report(writes(out, "report\n"));
    });
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.output, "a\nb\nreport\n");
}

}  // namespace
}  // namespace orvale
