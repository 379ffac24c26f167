/*
 * Runs each coroutine to its end on an io_context of its own and compares the text that
 * on_escaped_exception hands to its callback with the expected one.
 */
#include "orvale/task_end.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "orvale/asio.h"

namespace orvale {
namespace {

asio::awaitable<void> ends_normally() { co_return; }
asio::awaitable<void> throws_runtime_error() {
    // Posting suspends the task first, so the exception escapes when the loop resumes it, not in
    // its first step.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("disk on fire");
}
asio::awaitable<void> throws_int() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw 7;
}

// What the handler reported for one task: none when it reported nothing.
std::optional<std::string> report_of(asio::awaitable<void> task) {
    asio::io_context io;
    std::optional<std::string> reported;
    asio::co_spawn(io, std::move(task),
                   on_escaped_exception("the_task", [&](std::string text) { reported = std::move(text); }));
    // Returns once no work is left, so the task and its handler are done before the result is
    // read.
    io.run();
    return reported;
}

TEST(TaskEnd, AnEscapingExceptionIsReportedWithTheTaskName) {
    EXPECT_EQ(report_of(ends_normally()), std::nullopt);
    EXPECT_EQ(report_of(throws_runtime_error()), "the_task ended with an exception: disk on fire");
    EXPECT_EQ(report_of(throws_int()), "the_task ended with an exception");
}

}  // namespace
}  // namespace orvale
