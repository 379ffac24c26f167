/*
 * Exercises the channel's sending and receiving ends, from plain threads and from coroutines on an
 * io_context, and the waker that brings a waiting coroutine back. The first tests stay on one
 * thread; the later ones put one end on a std::thread, and where a loop is involved run_task
 * drives the coroutine that holds the other. A side closes when its end is reset or destroyed, so
 * the threaded tests move an end into the thread that is to drop it. That thread is joined before
 * the test returns.
 */
#include "orvale/channel.h"
#include "orvale/waker.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using orvale::asio::awaitable;
namespace asio = orvale::asio;

// Runs the coroutine that f returns until the loop has no work left. f is kept here by value until
// run() is back, because a lambda coroutine reads its captures from the closure object after each
// suspension. An exception in the coroutine is rethrown by the completion handler and so leaves
// through io.run() into the test. done tells a finished coroutine from a loop that ran dry while
// it was still suspended.
template <class F>
void run_task(asio::io_context& io, F f) {
    bool done = false;
    asio::co_spawn(io, f(), [&](std::exception_ptr e) {
        done = true;
        if (e) std::rethrow_exception(e);
    });
    io.run();
    ASSERT_TRUE(done);
}

TEST(Channel, BufferedItemsOutliveTheLastSender) {
    auto [tx, rx] = orvale::make_channel<int>(4);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    // The only sender goes while 1 and 2 are still queued: both must come out before the receiver
    // is told Closed.
    tx.reset();
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(*rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv().error(), orvale::TryRecvError::Closed);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, ClosedOnlyWhenEverySenderIsGone) {
    auto [tx, rx] = orvale::make_channel<int>(1);
    {
        auto tx2 = tx;
        // tx2 is a second sender, so the empty channel reports Empty here. It is destroyed at the
        // end of the block, and the same call then reports Closed.
        tx.reset();
        EXPECT_EQ(rx.try_recv().error(), orvale::TryRecvError::Empty);
    }
    EXPECT_EQ(rx.try_recv().error(), orvale::TryRecvError::Closed);
}

TEST(Channel, SendAfterReceiverIsGoneHandsTheValueBack) {
    auto [tx, rx] = orvale::make_channel<std::string>(1);
    rx.reset();
    EXPECT_TRUE(tx.is_closed());
    // With no receiver left, send has nothing to wait for: it returns at once, and the error
    // carries the string so that the caller does not lose it.
    auto r = tx.send("kept");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, "kept");
    auto t = tx.try_send("again");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, orvale::TrySendErrorKind::Closed);
    EXPECT_EQ(t.error().value, "again");
}

TEST(Channel, BoundedTrySendReportsFullAndUnboundedNever) {
    auto [tx, rx] = orvale::make_channel<int>(2);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    auto r = tx.try_send(3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, orvale::TrySendErrorKind::Full);
    EXPECT_EQ(r.error().value, 3);

    auto [utx, urx] = orvale::make_unbounded_channel<int>();
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(utx.try_send(i));
    EXPECT_EQ(urx.size(), 10000u);
}

// Only make_unbounded_channel makes a channel without bound; a capacity of 0 still bounds it.
TEST(Channel, ACapacityOfZeroHoldsOneItem) {
    auto [tx, rx] = orvale::make_channel<int>(0);
    ASSERT_TRUE(tx.try_send(1));
    auto r = tx.try_send(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, orvale::TrySendErrorKind::Full);
    EXPECT_EQ(rx.size(), 1u);
}

TEST(Channel, PostQueuesPastTheCapacityAndFailsOnlyWithoutAReceiver) {
    auto [tx, rx] = orvale::make_channel<std::string>(2);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.post(std::to_string(i)));
    EXPECT_EQ(rx.size(), 5u);
    // The bound still holds for the senders that would wait for room.
    EXPECT_EQ(tx.try_send("x").error().kind, orvale::TrySendErrorKind::Full);
    // Five were posted into a capacity of 2. Taking four leaves only "4", which is below the
    // bound, so try_send has room again and "5" queues behind it.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(*rx.try_recv(), std::to_string(i));
    ASSERT_TRUE(tx.try_send("5"));
    EXPECT_EQ(*rx.try_recv(), "4");
    EXPECT_EQ(*rx.try_recv(), "5");
    rx.reset();
    auto r = tx.post("kept");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, "kept");
}

TEST(Channel, RecvForTimesOutThenSeesClose) {
    auto [tx, rx] = orvale::make_channel<int>(1);
    EXPECT_EQ(rx.recv_for(10ms).error(), orvale::RecvTimeoutError::Timeout);
    std::thread t([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.reset();
    });
    // 5 s is only an upper limit. The sender goes after about 20 ms, and that must end the wait
    // with Closed, not Timeout.
    EXPECT_EQ(rx.recv_for(5s).error(), orvale::RecvTimeoutError::Closed);
    t.join();
}

TEST(Channel, ThreadSenderBlocksUntilTheLoopMakesRoom) {
    asio::io_context io;
    // Named members rather than a structured binding, which clang 14 cannot capture.
    auto channel = orvale::make_channel<int>(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    std::thread producer([tx = std::move(tx)]() mutable {
        // With room for one item, send has to block whenever the loop is behind. When the thread
        // ends, its closure and the sender in it are destroyed, and this close gives the receiving
        // loop the nullopt it stops on.
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
    });
    std::vector<int> got;
    run_task(io, [&]() -> awaitable<void> {
        for (;;) {
            std::optional<int> v = co_await rx.async_recv();
            if (!v) break;
            got.push_back(*v);
        }
    });
    producer.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, LoopSenderSuspendsUntilAThreadMakesRoom) {
    asio::io_context io;
    auto [tx, rx] = orvale::make_channel<int>(2);
    std::thread consumer([rx = std::move(rx)]() mutable {
        int expect = 0;
        while (auto v = rx.recv()) {
            EXPECT_EQ(*v, expect++);
            std::this_thread::sleep_for(100us);
        }
        EXPECT_EQ(expect, 50);
    });
    // A timer keeps firing while the sender waits: the loop is never blocked. Once the sender is
    // done the timer stops re-arming; a cancel alone can miss an expiry already queued.
    int ticks = 0;
    bool sending = true;
    asio::steady_timer timer(io);
    // A std::function, so that the wait handler can call it again by name. The handlers hold
    // references to these locals, which is sound as run_task returns only after the loop has run
    // out of handlers.
    std::function<void()> tick = [&] {
        timer.expires_after(1ms);
        timer.async_wait([&](boost::system::error_code ec) {
            if (!ec && sending) {
                ++ticks;
                tick();
            }
        });
    };
    tick();
    run_task(io, [&, tx = std::move(tx)]() mutable -> awaitable<void> {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await tx.async_send(i));
        tx.reset();
        sending = false;
        timer.cancel();
    });
    consumer.join();
    // The last send finds room when the consumer takes its 48th item, after 47 sleeps of at least
    // 100us. The sender is thus busy for 4.7 ms or more, enough for a 1 ms timer to fire.
    EXPECT_GT(ticks, 0);
}

TEST(Channel, LoopSendFailsWhenTheReceiverGoesWhileWaiting) {
    asio::io_context io;
    auto channel = orvale::make_channel<int>(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    // Fills the only slot, so that async_send(7) has to wait and is still waiting when the
    // receiver goes.
    ASSERT_TRUE(tx.try_send(0));
    std::thread dropper([rx = std::move(rx)]() mutable {
        std::this_thread::sleep_for(20ms);
        rx.reset();
    });
    run_task(io, [&]() -> awaitable<void> {
        auto r = co_await tx.async_send(7);
        // EXPECT with an if, as ASSERT_FALSE would expand to a plain return, which a coroutine may
        // not contain.
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().value, 7);
        }
    });
    dropper.join();
}

TEST(Channel, LoopReceiverSeesCloseFromAnotherThread) {
    asio::io_context io;
    auto channel = orvale::make_channel<int>(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    std::thread t([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.reset();
    });
    run_task(io, [&]() -> awaitable<void> { EXPECT_EQ(co_await rx.async_recv(), std::nullopt); });
    t.join();
}

TEST(Waker, WakeBeforeWaitIsKeptAndWakerOutlivesTheTask) {
    asio::io_context io;
    orvale::Waker kept;
    {
        orvale::WakeSignal signal;
        kept = signal.waker();
        kept.wake();
        run_task(io, [&]() -> awaitable<void> { co_await signal.wait(); });
        // The first run() left the context stopped. Without restart() the next run() would return
        // at once and run_task would find done still false.
        io.restart();
        std::thread t([w = signal.waker()] {
            std::this_thread::sleep_for(10ms);
            w.wake();
        });
        run_task(io, [&]() -> awaitable<void> { co_await signal.wait(); });
        t.join();
    }
    kept.wake();  // the task and its signal are gone: nothing happens
}

}  // namespace
