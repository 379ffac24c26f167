/*
 * Checks the pacing of repeated log lines: the first few occurrences of an interval are to be
 * written, the rest only counted, and the count is handed out once. It comes either with the
 * occurrence that opens the next interval or from end_if_over, when no further occurrence arrives.
 * The tests pass in the times themselves, so nothing sleeps and the limits are hit to the
 * millisecond.
 */
#include "orvale/log_pace.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using orvale::LogPace;

// One occurrence at `at` after the start and what it must come to.
struct Step {
    std::chrono::milliseconds at;
    bool write;
    // Occurrences left unwritten in the interval that this one ended; 0 while an interval is still
    // running.
    std::uint64_t unwritten;
};

TEST(LogPace, WritesTheFirstFewOfAnIntervalAndCountsTheRestForOneSummary) {
    struct Case {
        const char* what;
        std::size_t written_per_interval;
        LogPace::Clock::duration interval;
        std::vector<Step> steps;
    };
    // Take the case with two written per 1 s. The interval opened at 0 ms leaves 600 ms unwritten,
    // so 1200 ms opens the next one and reports 1. That one lasts until 2200 ms, so 2100 ms is its
    // second written line, 2150 and 2199 are counted, and 2200 reports 2. With none written, the
    // count still arrives at 1 s although write is false.
    const Case cases[] = {
        {"the first occurrence is written", 1, 1s, {{0ms, true, 0}}},
        {"repeats within the interval are only counted",
         1,
         1s,
         {{0ms, true, 0}, {1ms, false, 0}, {500ms, false, 0}, {999ms, false, 0}}},
        {"the first occurrence after the interval is written with the count before it",
         1,
         1s,
         {{0ms, true, 0},
          {1ms, false, 0},
          {2ms, false, 0},
          {1000ms, true, 2},
          {1500ms, false, 0},
          {2000ms, true, 1}}},
        {"an interval without repeats has nothing to summarise",
         1,
         1s,
         {{0ms, true, 0}, {5000ms, true, 0}, {5001ms, false, 0}, {9000ms, true, 1}}},
        // The next interval starts at its first occurrence, not where the last one ended.
        {"intervals start at the occurrence that opens them",
         2,
         1s,
         {{0ms, true, 0},
          {300ms, true, 0},
          {600ms, false, 0},
          {1200ms, true, 1},
          {2100ms, true, 0},
          {2150ms, false, 0},
          {2199ms, false, 0},
          {2200ms, true, 2}}},
        {"an interval that never ends writes only the first few",
         2,
         LogPace::kNever,
         {{0ms, true, 0}, {1ms, true, 0}, {2ms, false, 0}, {10'000'000ms, false, 0}}},
        {"none written: every occurrence is counted",
         0,
         1s,
         {{0ms, false, 0}, {1ms, false, 0}, {1s, false, 2}}},
    };
    const auto t0 = LogPace::Clock::time_point{} + 1h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogPace pace(c.written_per_interval, c.interval);
        for (const auto& s : c.steps) {
            SCOPED_TRACE(std::to_string(s.at.count()) + " ms");
            const LogPace::Verdict v = pace.occur(t0 + s.at);
            EXPECT_EQ(v.write, s.write);
            EXPECT_EQ(v.unwritten, s.unwritten);
        }
    }
}

TEST(LogPace, AnEndedIntervalIsSummarisedOnceWithoutAFurtherOccurrence) {
    const auto t0 = LogPace::Clock::time_point{} + 1h;
    LogPace pace(1, 1s);
    EXPECT_EQ(pace.end_if_over(t0 + 5s), std::nullopt) << "nothing counted yet";
    pace.occur(t0);
    pace.occur(t0 + 1ms);
    pace.occur(t0 + 2ms);
    EXPECT_EQ(pace.end_if_over(t0 + 999ms), std::nullopt) << "the interval still runs";
    // An interval is over exactly at its length, not a tick later. The 2 are the occurrences at 1
    // ms and 2 ms; the one at 0 ms was written.
    EXPECT_EQ(pace.end_if_over(t0 + 1s), std::optional<std::uint64_t>(2));
    EXPECT_EQ(pace.end_if_over(t0 + 2s), std::nullopt) << "already summarised";
    // The next occurrence opens a new interval: it is written, and nothing is carried over.
    const LogPace::Verdict v = pace.occur(t0 + 2s);
    EXPECT_TRUE(v.write);
    EXPECT_EQ(v.unwritten, 0u);
    EXPECT_EQ(pace.end_if_over(t0 + 3s), std::optional<std::uint64_t>(0)) << "ended with nothing unwritten";
}

}  // namespace
