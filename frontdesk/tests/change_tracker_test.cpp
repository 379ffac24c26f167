#include "frontdesk/highlevel.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace frontdesk {
namespace {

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
    pa->second.s = "scribbled";
    auto pb = b.try_recv();
    ASSERT_TRUE(pb);
    EXPECT_EQ(pb->second.s, "edited");
    EXPECT_EQ(t.value().s, "edited");
}

}  // namespace
}  // namespace frontdesk
