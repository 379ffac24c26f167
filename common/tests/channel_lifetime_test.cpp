// Channel ends and waits that outlive their event loop, ends reset or moved while a task awaits
// them, and time-outs of any length.
//
// The race cases repeat a few hundred times by default; set ORVALE_STRESS_ROUNDS to run them
// longer (e.g. ORVALE_STRESS_ROUNDS=20000 ctest -R ChannelLifetime), in the sanitizer builds too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "orvale/channel.h"
#include "orvale/waker.h"

#include <stress_rounds/stress_rounds.h>

namespace {

using namespace std::chrono_literals;
using orvale::asio::awaitable;
namespace asio = orvale::asio;

// Lives in a task's frame: once every copy is gone (the frame was destroyed), `alive` expires.
struct FrameProbe {
    std::shared_ptr<int> token = std::make_shared<int>(0);
    std::weak_ptr<int> alive() const { return token; }
};

// Runs the loop until it has nothing left to do right now (the task is parked).
void run_until_parked(asio::io_context& io) {
    for (int i = 0; i < 10; ++i) io.poll();
}

// One kind of parked operation: `park` spawns a task that parks on io, the probe in its frame;
// `later` is what another party does after the loop is gone.
struct ParkCase {
    const char* name;
    std::function<void(asio::io_context&, FrameProbe)> park;
    std::function<void()> later;
};

// Fills the channel of `tx` (capacity 1) and parks a second send on it; the task alone then holds
// the sender.
std::function<void(asio::io_context&, FrameProbe)> park_send_into_full(
    std::shared_ptr<orvale::Sender<int>> tx) {
    return [tx](asio::io_context& io, FrameProbe probe) mutable {
        ASSERT_TRUE(tx->try_send(1));
        asio::co_spawn(
            io,
            [tx, probe]() -> awaitable<void> {
                [[maybe_unused]] auto r = co_await tx->async_send(2);
                ADD_FAILURE() << "resumed after the loop was destroyed";
            },
            asio::detached);
        tx.reset();
    };
}

std::vector<ParkCase> park_cases() {
    std::vector<ParkCase> cases;
    {
        auto [tx, rx] = orvale::make_channel<std::string>(1);
        auto txp = std::make_shared<orvale::Sender<std::string>>(std::move(tx));
        auto rxp = std::make_shared<orvale::Receiver<std::string>>(std::move(rx));
        cases.push_back({"receive, then a send",
                         [rxp](asio::io_context& io, FrameProbe probe) mutable {
                             asio::co_spawn(
                                 io,
                                 [rxp, probe]() -> awaitable<void> {
                                     [[maybe_unused]] std::optional<std::string> v =
                                         co_await rxp->async_recv();
                                     ADD_FAILURE() << "resumed after the loop was destroyed";
                                 },
                                 asio::detached);
                             rxp.reset();
                         },
                         [txp] { (void)txp->try_send("late"); }});
    }
    {
        auto [tx, rx] = orvale::make_channel<int>(1);
        auto txp = std::make_shared<orvale::Sender<int>>(std::move(tx));
        cases.push_back({"receive, then the last sender goes",
                         [rx = std::make_shared<orvale::Receiver<int>>(std::move(rx))](
                             asio::io_context& io, FrameProbe probe) mutable {
                             asio::co_spawn(
                                 io,
                                 [rx, probe]() -> awaitable<void> {
                                     [[maybe_unused]] std::optional<int> v = co_await rx->async_recv();
                                     ADD_FAILURE() << "resumed after the loop was destroyed";
                                 },
                                 asio::detached);
                             rx.reset();
                         },
                         [txp] { txp->reset(); }});
    }
    {
        auto [tx, rx] = orvale::make_channel<int>(1);
        auto rxp = std::make_shared<orvale::Receiver<int>>(std::move(rx));
        auto txp = std::make_shared<orvale::Sender<int>>(std::move(tx));
        cases.push_back({"send into a full channel, then a receive", park_send_into_full(txp),
                         [rxp] { (void)rxp->try_recv(); }});
    }
    {
        auto [tx, rx] = orvale::make_channel<int>(1);
        auto rxp = std::make_shared<orvale::Receiver<int>>(std::move(rx));
        cases.push_back({"send into a full channel, then the channel goes",
                         park_send_into_full(std::make_shared<orvale::Sender<int>>(std::move(tx))),
                         [rxp]() mutable { rxp->reset(); }});
    }
    {
        auto signal = std::make_shared<orvale::WakeSignal>();
        orvale::Waker waker = signal->waker();
        cases.push_back({"wake signal, then a wake",
                         [signal](asio::io_context& io, FrameProbe probe) mutable {
                             asio::co_spawn(
                                 io,
                                 [signal, probe]() -> awaitable<void> {
                                     co_await signal->wait();
                                     ADD_FAILURE() << "resumed after the loop was destroyed";
                                 },
                                 asio::detached);
                             signal.reset();
                         },
                         [waker] { waker.wake(); }});
    }
    return cases;
}

// Each kind of parked operation dies with its loop (its frame is destroyed, so what it holds
// is released), and what other parties do afterwards, on this thread or another, touches
// nothing of the loop.
TEST(ChannelLifetime, ParkedOperationsDieWithTheirLoop) {
    for (bool later_on_thread : {false, true}) {
        for (auto& c : park_cases()) {
            SCOPED_TRACE(std::string(c.name) + (later_on_thread ? " (from a thread)" : ""));
            std::weak_ptr<int> alive;
            {
                auto io = std::make_unique<asio::io_context>();
                {
                    FrameProbe probe;
                    alive = probe.alive();
                    c.park(*io, std::move(probe));
                }
                run_until_parked(*io);
                EXPECT_FALSE(alive.expired());
                io.reset();
            }
            EXPECT_TRUE(alive.expired());
            if (later_on_thread) {
                std::thread(c.later).join();
            } else {
                c.later();
            }
        }
    }
}

// Wakes from other threads race with the loop's destruction: none may post into a loop that
// is being destroyed, and every parked task is freed.
TEST(ChannelLifetime, WakesRacingTheLoopsDestruction) {
    const int rounds = stress::rounds(100);
    for (int round = 0; round < rounds; ++round) {
        auto [tx, rx] = orvale::make_channel<int>(1);
        orvale::WakeSignal signal;
        orvale::Waker waker = signal.waker();
        std::weak_ptr<int> alive;
        auto io = std::make_unique<asio::io_context>();
        FrameProbe probe;
        alive = probe.alive();
        asio::co_spawn(
            *io,
            [rx = std::move(rx), signal, probe = std::move(probe)]() mutable -> awaitable<void> {
                for (;;) {
                    std::optional<int> v = co_await rx.async_recv();
                    if (!v) co_return;
                    co_await signal.wait();
                }
            },
            asio::detached);
        run_until_parked(*io);
        std::atomic<bool> go{false};
        std::thread waker_thread([&, tx = std::move(tx)]() mutable {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) {
                (void)tx.try_send(i);
                waker.wake();
            }
            tx.reset();
        });
        std::thread loop_thread([&] {
            go = true;
            io->run_for(std::chrono::microseconds(round % 7 * 20));
            io.reset();
        });
        loop_thread.join();
        waker_thread.join();
        ASSERT_TRUE(alive.expired()) << "round " << round;
    }
}

enum class Action { Reset, MoveAway };

// A task awaiting an end that is reset or moved from (on the loop, or from another thread)
// wakes with "closed", and the end left behind answers every operation as closed.
TEST(ChannelLifetime, EndResetOrMovedWhileAwaited) {
    struct Case {
        const char* name;
        bool sender;
        Action action;
        bool from_thread;
    };
    const Case cases[] = {
        {"receiver reset on the loop", false, Action::Reset, false},
        {"receiver moved on the loop", false, Action::MoveAway, false},
        {"receiver reset by a thread", false, Action::Reset, true},
        {"receiver moved by a thread", false, Action::MoveAway, true},
        {"sender reset on the loop", true, Action::Reset, false},
        {"sender moved on the loop", true, Action::MoveAway, false},
        {"sender reset by a thread", true, Action::Reset, true},
        {"sender moved by a thread", true, Action::MoveAway, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [tx, rx] = orvale::make_channel<std::string>(1);
        auto extra = tx;  // keeps the channel open when `tx` is the end that goes
        std::optional<orvale::Receiver<std::string>> moved_rx;
        std::optional<orvale::Sender<std::string>> moved_tx;
        bool done = false;
        auto act = [&] {
            if (c.sender) {
                if (c.action == Action::Reset)
                    tx.reset();
                else
                    moved_tx.emplace(std::move(tx));
            } else {
                if (c.action == Action::Reset)
                    rx.reset();
                else
                    moved_rx.emplace(std::move(rx));
            }
        };
        if (c.sender) {
            ASSERT_TRUE(tx.try_send("fills"));
            asio::co_spawn(
                io,
                [&]() -> awaitable<void> {
                    auto r = co_await tx.async_send("waits");
                    EXPECT_FALSE(r);
                    if (!r) {
                        EXPECT_EQ(r.error().value, "waits");
                    }
                    done = true;
                },
                asio::detached);
        } else {
            asio::co_spawn(
                io,
                [&]() -> awaitable<void> {
                    std::optional<std::string> v = co_await rx.async_recv();
                    EXPECT_EQ(v, std::nullopt);
                    done = true;
                },
                asio::detached);
        }
        run_until_parked(io);
        ASSERT_FALSE(done);
        if (c.from_thread) {
            std::thread(act).join();
        } else {
            asio::post(io, act);
        }
        io.run_for(2s);
        EXPECT_TRUE(done);

        // The end left behind is closed for every operation.
        if (c.sender) {
            EXPECT_FALSE(tx.valid());
            EXPECT_TRUE(tx.is_closed());
            EXPECT_EQ(tx.try_send("x").error().kind, orvale::TrySendErrorKind::Closed);
            EXPECT_EQ(tx.send("y").error().value, "y");
            // The channel itself goes on through the other ends.
            EXPECT_EQ(*rx.try_recv(), "fills");
            if (moved_tx) {
                EXPECT_TRUE(moved_tx->try_send("through the moved end"));
            }
        } else {
            EXPECT_FALSE(rx.valid());
            EXPECT_EQ(rx.try_recv().error(), orvale::TryRecvError::Closed);
            EXPECT_EQ(rx.recv(), std::nullopt);
            EXPECT_EQ(rx.recv_for(1h).error(), orvale::RecvTimeoutError::Closed);
            EXPECT_EQ(rx.size(), 0u);
            if (moved_rx) {
                ASSERT_TRUE(tx.try_send("through the moved end"));
                EXPECT_EQ(*moved_rx->try_recv(), "through the moved end");
            } else {
                EXPECT_TRUE(tx.is_closed());
            }
        }
        io.restart();
        bool awaited = false;
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                if (c.sender) {
                    auto r = co_await tx.async_send("z");
                    EXPECT_FALSE(r);
                } else {
                    std::optional<std::string> v = co_await rx.async_recv();
                    EXPECT_EQ(v, std::nullopt);
                }
                awaited = true;
            },
            asio::detached);
        io.run_for(2s);
        EXPECT_TRUE(awaited);
    }
}

// A time-out of any length, even one no clock can hold, waits for the item instead of
// overflowing into an immediate time-out.
TEST(ChannelLifetime, HugeTimeOutsWait) {
    using Hours = std::chrono::hours;
    struct Case {
        const char* name;
        std::function<orvale::Result<int, orvale::RecvTimeoutError>(orvale::Receiver<int>&)> recv;
    };
    const Case cases[] = {
        {"milliseconds::max()", [](auto& rx) { return rx.recv_for(std::chrono::milliseconds::max()); }},
        {"nanoseconds::max()", [](auto& rx) { return rx.recv_for(std::chrono::nanoseconds::max()); }},
        {"seconds::max()", [](auto& rx) { return rx.recv_for(std::chrono::seconds::max()); }},
        {"400 years", [](auto& rx) { return rx.recv_for(Hours(24 * 365 * 400)); }},
        {"1e300 seconds as double",
         [](auto& rx) { return rx.recv_for(std::chrono::duration<double>(1e300)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = orvale::make_channel<int>(1);
        std::thread late([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(30ms);
            ASSERT_TRUE(tx.try_send(5));
        });
        auto r = c.recv(rx);
        late.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, 5);
    }
    // Zero and negative time-outs only look.
    auto [tx, rx] = orvale::make_channel<int>(1);
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds::min()).error(), orvale::RecvTimeoutError::Timeout);
    EXPECT_EQ(rx.recv_for(0ms).error(), orvale::RecvTimeoutError::Timeout);
    ASSERT_TRUE(tx.try_send(1));
    EXPECT_EQ(*rx.recv_for(std::chrono::milliseconds::min()), 1);
}

// Thread producers (blocking sends) and consumers on the loop and on a thread share one small
// bounded channel: every item arrives exactly once, each producer's items in order.
TEST(ChannelLifetime, ManyProducersAndConsumersKeepOrderAndItems) {
    const int per_producer = stress::rounds(100) * 100;
    constexpr int producers = 4;
    asio::io_context io;
    auto [tx, rx] = orvale::make_channel<std::pair<int, int>>(8);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([p, per_producer, tx = tx]() mutable {
            for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(tx.send({p, i}));
        });
    }
    tx.reset();
    // Each consumer checks that every producer's items reach it in increasing order.
    struct Seen {
        std::vector<int> last = std::vector<int>(producers, -1);
        long long count = 0;
        bool ordered = true;
        void take(const std::pair<int, int>& item) {
            if (item.second <= last[item.first]) ordered = false;
            last[item.first] = item.second;
            ++count;
        }
    };
    Seen on_loop_a, on_loop_b, on_thread;
    auto consume = [&](Seen& seen) -> awaitable<void> {
        for (;;) {
            std::optional<std::pair<int, int>> v = co_await rx.async_recv();
            if (!v) co_return;
            seen.take(*v);
        }
    };
    asio::co_spawn(io, consume(on_loop_a), asio::detached);
    asio::co_spawn(io, consume(on_loop_b), asio::detached);
    std::thread thread_consumer([&] {
        for (;;) {
            auto r = rx.recv_for(5s);
            if (!r) {
                EXPECT_EQ(r.error(), orvale::RecvTimeoutError::Closed);
                return;
            }
            on_thread.take(*r);
        }
    });
    io.run();
    thread_consumer.join();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(on_loop_a.ordered && on_loop_b.ordered && on_thread.ordered);
    EXPECT_EQ(on_loop_a.count + on_loop_b.count + on_thread.count,
              static_cast<long long>(producers) * per_producer);
}

}  // namespace
