#include "orvale/async_mutex.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace asio = orvale::asio;
using asio::awaitable;

// Takes the mutex, notes its name, lets the loop run `yields` times while it holds the mutex,
// then lets go.
awaitable<void> hold(orvale::AsyncMutex& mutex, std::vector<std::string>& order, std::string name,
                     int yields) {
    co_await mutex.lock();
    orvale::AsyncLockGuard held(mutex);
    order.push_back(name);
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < yields; ++i) co_await asio::post(executor, asio::use_awaitable);
    order.push_back(name + " done");
}

TEST(AsyncMutex, TasksHoldItOneAtATimeInTheOrderTheyAsked) {
    asio::io_context io;
    orvale::AsyncMutex mutex;
    std::vector<std::string> order;
    // The first holder yields often, so that every other task asks while it holds the mutex;
    // they then get it in the order they asked, each only after the one before has let go.
    for (const char* name : {"a", "b", "c", "d"})
        asio::co_spawn(io, hold(mutex, order, name, name[0] == 'a' ? 10 : 2), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a done", "b", "b done", "c", "c done", "d", "d done"}));
    // Free again: a new task takes it at once.
    asio::co_spawn(io, hold(mutex, order, "e", 0), asio::detached);
    io.restart();
    io.run();
    EXPECT_EQ(order.back(), "e done");
}

// Holds the mutex until `ticks` has reached 3, which only a task running meanwhile makes it.
awaitable<void> hold_until_ticked(orvale::AsyncMutex& mutex, const int& ticks) {
    co_await mutex.lock();
    orvale::AsyncLockGuard held(mutex);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (ticks < 3) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

awaitable<void> take(orvale::AsyncMutex& mutex, bool& got) {
    co_await mutex.lock();
    orvale::AsyncLockGuard held(mutex);
    got = true;
}

awaitable<void> tick(int& ticks) {
    auto executor = co_await asio::this_coro::executor;
    for (; ticks < 3; ++ticks) co_await asio::post(executor, asio::use_awaitable);
}

TEST(AsyncMutex, AWaitingTaskLetsTheLoopRun) {
    asio::io_context io;
    orvale::AsyncMutex mutex;
    bool got = false;
    int ticks = 0;
    asio::co_spawn(io, hold_until_ticked(mutex, ticks), asio::detached);
    asio::co_spawn(io, take(mutex, got), asio::detached);
    asio::co_spawn(io, tick(ticks), asio::detached);
    io.run();
    EXPECT_TRUE(got);
    EXPECT_EQ(ticks, 3);
}

awaitable<void> wait_forever(orvale::AsyncMutex& mutex, std::shared_ptr<int> kept_by_the_frame) {
    co_await mutex.lock();
    ADD_FAILURE() << "the mutex is never let go, " << *kept_by_the_frame;
}

TEST(AsyncMutex, ATaskStillWaitingDiesWithItsLoop) {
    orvale::AsyncMutex mutex;
    auto alive = std::make_shared<int>(0);
    {
        asio::io_context io;
        asio::co_spawn(io, mutex.lock(), asio::detached);
        asio::co_spawn(io, wait_forever(mutex, alive), asio::detached);
        // The waiting task counts as work of the loop, so run() would not return.
        for (int i = 0; i < 10; ++i) io.poll();
        EXPECT_GT(alive.use_count(), 1) << "the second task waits";
    }
    EXPECT_EQ(alive.use_count(), 1) << "the waiting task was destroyed with its loop";
    // Letting go after the loop is gone touches nothing of it.
    mutex.unlock();
}

}  // namespace
