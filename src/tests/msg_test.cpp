/*
 * Tests the channel that carries messages from senders to one receiver: its frame limit, its
 * ordering, and what each side sees once the other is gone. Frames go in through try_send_frame,
 * which can refuse them, and control messages through post. Each test builds its own channel and
 * tags frames with numbered(), so a refused or received frame can be told from the others. recv is
 * called only when a message is queued or no sender is left, so a correct channel never leaves a
 * test waiting.
 */
#include "orvale_app/msg.h"

#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

namespace orvale {
namespace {

grabline::Frame numbered(std::uint64_t n) {
    grabline::Frame f;
    f.frame_number = n;
    return f;
}

// The kind of the messages these tests send.
std::string kind_of(const msg::Msg& m) {
    if (std::holds_alternative<msg::NewFrame>(m)) return "NewFrame";
    if (std::holds_alternative<msg::ClearBackground>(m)) return "ClearBackground";
    if (std::holds_alternative<msg::StopFMF>(m)) return "StopFMF";
    return "another kind";
}

TEST(MsgChannel, OnlyFramesAreLimitedAndOneOrderIsKept) {
    auto [tx, rx] = make_msg_channel(3);
    for (std::uint64_t n = 0; n < 3; ++n) ASSERT_TRUE(tx.try_send_frame(numbered(n)));
    auto refused = tx.try_send_frame(numbered(3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TrySendErrorKind::Full);
    EXPECT_EQ(refused.error().value.frame_number, 3u);
    // Control messages still go in, behind the waiting frames, and never wait.
    ASSERT_TRUE(tx.post(msg::ClearBackground{}));
    ASSERT_TRUE(tx.post(msg::StopFMF{}));
    // size() counts both kinds: three frames and two control messages.
    EXPECT_EQ(rx.size(), 5u);

    auto first = rx.recv();
    ASSERT_TRUE(first && std::holds_alternative<msg::NewFrame>(*first));
    EXPECT_EQ(std::get<msg::NewFrame>(*first).frame.frame_number, 0u);
    // One frame left: there is room for one more.
    ASSERT_TRUE(tx.try_send_frame(numbered(4)));
    // After one receive, frames 1 and 2 remain; frame 4 brings the count back to the limit of 3,
    // so frame 5 is refused even though control messages are queued too.
    EXPECT_FALSE(tx.try_send_frame(numbered(5)));

    std::vector<std::string> order;
    for (int i = 0; i < 5; ++i) {
        auto m = rx.recv();
        ASSERT_TRUE(m);
        order.push_back(kind_of(*m));
    }
    // Frames 1 and 2, the two control messages, then frame 4: a frame sent later does not overtake
    // control messages posted before it.
    EXPECT_EQ(order,
              (std::vector<std::string>{"NewFrame", "NewFrame", "ClearBackground", "StopFMF", "NewFrame"}));
    EXPECT_EQ(rx.frames_waiting(), 0u);
}

TEST(MsgChannel, SendsFailOnceTheReceiverIsGoneAndHandTheFrameBack) {
    auto [tx, rx] = make_msg_channel();
    { MsgReceiver gone = std::move(rx); }
    auto r = tx.try_send_frame(numbered(9));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TrySendErrorKind::Closed);
    EXPECT_EQ(r.error().value.frame_number, 9u);
    EXPECT_FALSE(tx.post(msg::ClearBackground{}));
    // A refused frame does not keep its place reserved.
    auto [tx2, rx2] = make_msg_channel(1);
    { MsgReceiver gone = std::move(rx2); }
    EXPECT_FALSE(tx2.try_send_frame(numbered(1)));
}

TEST(MsgChannel, ReceiverSeesTheEndOnceEverySenderIsGone) {
    auto [tx, rx] = make_msg_channel();
    ASSERT_TRUE(tx.post(msg::StopFMF{}));
    std::thread t([tx = std::move(tx)]() mutable { tx.reset(); });
    t.join();
    // The message posted before the last sender went is still delivered; only the next recv
    // reports the end.
    EXPECT_TRUE(rx.recv().has_value());
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(MsgChannel, ConcurrentFrameSendersNeverExceedTheLimit) {
    auto [tx, rx] = make_msg_channel(100);
    std::atomic<int> accepted{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        // Each thread sends through its own copy of the sender.
        senders.emplace_back([&, tx = tx]() mutable {
            for (int i = 0; i < 100; ++i)
                if (tx.try_send_frame(numbered(static_cast<std::uint64_t>(i)))) ++accepted;
        });
    }
    for (auto& s : senders) s.join();
    // Nothing is received meanwhile, so of the 400 attempts exactly 100 succeed: more would break
    // the limit, fewer would mean a place was lost in a race.
    EXPECT_EQ(accepted.load(), 100);
    EXPECT_EQ(rx.size(), 100u);
}

}  // namespace
}  // namespace orvale
