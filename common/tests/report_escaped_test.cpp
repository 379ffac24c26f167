/*
 * Spawns three coroutines on one io_context, each with a report_escaped handler, and reads back
 * from a string stream what the log received: a record for each of the two that throw and none for
 * the one that ends normally.
 */
#include "orvale/task_end.h"

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "orvale/asio.h"
#include "orvale/log.h"

namespace {

namespace asio = orvale::asio;

asio::awaitable<void> throws_a_std_exception() {
    throw std::runtime_error("boom");
    // Never reached, but it makes the function a coroutine, so the throw happens when the loop
    // runs the task and not at the call.
    co_return;
}

asio::awaitable<void> throws_something_else() {
    throw 7;
    co_return;
}

asio::awaitable<void> ends_normally() { co_return; }

TEST(ReportEscaped, LogsWhatEscapesEachTaskAndTheLoopGoesOn) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    orvale::log::add_sink(sink);
    auto log = orvale::log::logger("report_escaped_test");
    asio::io_context io;
    asio::co_spawn(io, throws_a_std_exception(), orvale::report_escaped(log, "first task"));
    asio::co_spawn(io, throws_something_else(), orvale::report_escaped(log, "second task"));
    asio::co_spawn(io, ends_normally(), orvale::report_escaped(log, "third task"));
    // A handler that let an exception through would throw it out of run().
    EXPECT_NO_THROW(io.run());
    // The sink refers to the local stream, so it has to leave the log before the stream is
    // destroyed.
    orvale::log::remove_sink(sink);
    const std::string text = out.str();
    EXPECT_NE(text.find(" ERRO report_escaped_test "), std::string::npos) << text;
    EXPECT_NE(text.find(": first task failed: boom\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": second task failed\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("third task"), std::string::npos) << text;
}

}  // namespace
