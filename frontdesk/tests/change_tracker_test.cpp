/*
 * Tests how edits of a held value become change records for listeners, first with ChangeTracker on
 * one thread, then with Store across threads. An edit goes through modify(), and if the value then
 * differs from what it was, each listener is sent a pair of the old and the new value. The tests
 * read those pairs back with try_recv(), which does not wait, so a missing pair fails at once
 * instead of hanging. The Store tests add the version numbers and the locking.
 */
#include "frontdesk/highlevel.h"

#include <chrono>
#include <cmath>
#include <future>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace frontdesk {
namespace {

// The defaulted comparison goes member by member, so the double brings its own rules into what
// counts as a change: NaN differs from itself, and -0.0 equals 0.0.
struct Value {
    int n = 0;
    double x = 0.0;
    std::string s;
    friend bool operator==(const Value&, const Value&) = default;
};

using Tracker = ChangeTracker<Value>;

TEST(ChangeTracker, ManyChangesQueueWithoutWaitingAndArriveInOrder) {
    Tracker t(Value{});
    auto rx = t.add_change_listener();
    // Nobody takes the pairs while the edits run; none of them may wait.
    for (int i = 1; i <= 1000; ++i) {
        t.modify([i](Value& v) { v.n = i; });
        EXPECT_EQ(t.value().n, i);
    }
    for (int i = 1; i <= 1000; ++i) {
        auto c = rx.try_recv();
        ASSERT_TRUE(c);
        // Each pair starts where the one before it ended, so a lost or merged edit would break the
        // chain.
        EXPECT_EQ(c->first.n, i - 1);
        EXPECT_EQ(c->second.n, i);
    }
    EXPECT_FALSE(rx.try_recv());
}

TEST(ChangeTracker, WhatCountsAsAChange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Value start;
        std::function<void(Value&)> edit;
        bool changed;
    };
    // What counts is the value before against the value after by ==, not whether anything was
    // written. Hence 1 to 2 and back to 1 is no change, while a held NaN is reported as changed
    // even by an edit that does nothing.
    const Case cases[] = {
        {"nothing written", {1, 1.0, "a"}, [](Value&) {}, false},
        {"same value written", {1, 1.0, "a"}, [](Value& v) { v.s = "a"; }, false},
        {"changed and changed back",
         {1, 1.0, "a"},
         [](Value& v) {
             v.n = 2;
             v.n = 1;
         },
         false},
        {"-0.0 over +0.0", {1, 0.0, "a"}, [](Value& v) { v.x = -0.0; }, false},
        {"text changed", {1, 1.0, "a"}, [](Value& v) { v.s = "b"; }, true},
        {"NaN held, nothing written", {1, nan, "a"}, [](Value&) {}, true},
        {"NaN written", {1, 1.0, "a"}, [nan](Value& v) { v.x = nan; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tracker t(c.start);
        auto rx = t.add_change_listener();
        t.modify(c.edit);
        auto got = rx.try_recv();
        EXPECT_EQ(bool(got), c.changed);
        if (got) {
            // `x` is left out, because in the NaN cases it would not equal itself.
            EXPECT_EQ(got->second.s, t.value().s);
            EXPECT_EQ(got->second.n, t.value().n);
        }
    }
}

TEST(ChangeTracker, GoneListenerIsDroppedAtTheNextRealChangeOnly) {
    Tracker t(Value{});
    auto first = t.add_change_listener();
    auto second = t.add_change_listener();
    first.reset();
    // Nothing is sent for an edit without change, so the closed listener is not noticed yet.
    t.modify([](Value&) {});
    EXPECT_EQ(t.listener_count(), 2u) << "an edit without change leaves the list alone";
    t.modify([](Value& v) { v.n = 7; });
    EXPECT_EQ(t.listener_count(), 1u);
    auto got = second.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.n, 7);
    EXPECT_FALSE(second.try_recv());
}

TEST(ChangeTracker, LateListenerSeesOnlyLaterChanges) {
    Tracker t(Value{});
    t.modify([](Value& v) { v.n = 1; });
    t.modify([](Value& v) { v.n = 2; });
    auto rx = t.add_change_listener();
    t.modify([](Value& v) { v.n = 3; });
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    // The old value is 2, the state when the listener joined; the changes from 0 to 1 and from 1
    // to 2 are not replayed.
    EXPECT_EQ(got->first.n, 2);
    EXPECT_EQ(got->second.n, 3);
    EXPECT_FALSE(rx.try_recv());
}

TEST(ChangeTracker, EachListenerOwnsItsCopy) {
    Tracker t(Value{0, 0.0, "start"});
    auto a = t.add_change_listener();
    auto b = t.add_change_listener();
    t.modify([](Value& v) { v.s = "edited"; });
    auto pa = a.try_recv();
    ASSERT_TRUE(pa);
    // Overwriting one listener's pair must show neither in the other's nor in the tracker's own
    // value.
    pa->second.s = "scribbled";
    auto pb = b.try_recv();
    ASSERT_TRUE(pb);
    EXPECT_EQ(pb->second.s, "edited");
    EXPECT_EQ(t.value().s, "edited");
}

// Edits from several threads at once: each one reads the value it changes under the store's
// lock, so none is lost and the listener sees one unbroken chain of changes.
TEST(Store, EditsFromManyThreadsAreSerialised) {
    Store<Value> store(Value{});
    auto listener = store.listen();
    EXPECT_EQ(listener.version, 0u);
    constexpr int kThreads = 4, kEdits = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&store] {
            for (int i = 0; i < kEdits; ++i) store.modify([](Value& v) { ++v.n; });
        });
    for (auto& t : threads) t.join();
    // 4 threads with 500 edits each make 2000; an increment that read a stale value would leave
    // the total short.
    EXPECT_EQ(store.value().n, kThreads * kEdits);
    for (int n = 1; n <= kThreads * kEdits; ++n) {
        auto c = listener.changes.try_recv();
        ASSERT_TRUE(c) << n;
        ASSERT_EQ(c->first.n, n - 1);
        ASSERT_EQ(c->second.n, n);
    }
    EXPECT_FALSE(listener.changes.try_recv());
}

// A listener and a read report the version of the value they saw, so a reader can tell which
// later changes it has already seen.
TEST(Store, VersionsMatchTheValuesSeen) {
    Store<Value> store(Value{});
    store.modify([](Value& v) { v.n = 1; });
    store.modify([](Value&) {});  // no change: no new version
    auto listener = store.listen();
    // Two edits have run, but only the first changed the value, so the version is 1.
    EXPECT_EQ(listener.version, 1u);
    store.modify([](Value& v) { v.n = 2; });
    auto [n, version] =
        store.read_versioned([](const Value& v, std::uint64_t at) { return std::pair(v.n, at); });
    EXPECT_EQ(n, 2);
    // The read saw version 2, so the one change still queued, the step from version 1 to 2, is
    // already contained in what was read.
    EXPECT_EQ(version, 2u);
    auto c = listener.changes.try_recv();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->second.n, 2);
}

// try_read never waits: while another thread holds the store it returns false at once without
// reading, and reads once the store is free.
TEST(Store, TryReadGivesUpWhileTheStoreIsHeld) {
    Store<Value> store(Value{3, 0.0, ""});
    // `held` makes sure that the other thread is inside read() before the attempt starts, and
    // `release` keeps it there until the result is known.
    std::latch held(1), release(1);
    std::thread holder([&] {
        store.read([&](const Value&) {
            held.count_down();
            release.wait();
        });
    });
    held.wait();
    bool called = false;
    // Run on a thread of its own, so that a try_read that waits shows up as a timeout below
    // instead of hanging the test.
    auto attempt =
        std::async(std::launch::async, [&] { return store.try_read([&](const Value&) { called = true; }); });
    const bool returned = attempt.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before any check: the holder could not be joined otherwise, and an attempt that did
    // wait can then finish, so get() returns.
    release.count_down();
    holder.join();
    EXPECT_TRUE(returned) << "try_read waited for the holder";
    EXPECT_FALSE(attempt.get());
    EXPECT_FALSE(called);

    int seen = 0;
    EXPECT_TRUE(store.try_read([&](const Value& v) { seen = v.n; }));
    EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace frontdesk
