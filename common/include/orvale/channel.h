// Channels between the event loop and plain threads.
//
// One template serves every channel of the program: bounded or unbounded; awaited from the
// event loop (async_send / async_recv suspend the task, never block the loop and hold no mutex
// while waiting); blocking from threads (send / recv / recv_for); try_send / try_recv anywhere.
// The receiver sees "closed" once every sender is gone, after the items still buffered; a
// send fails and hands the value back once the receiver is gone.
//
// GCC 12 miscompiles a co_await inside a condition (`while (auto v = co_await rx.async_recv())`
// can hand out a garbled value); await into a named variable first:
//     for (;;) { std::optional<T> v = co_await rx.async_recv(); if (!v) break; ... }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "orvale/asio.h"
#include "orvale/result.h"

namespace orvale {

enum class TrySendErrorKind { Full, Closed };
template <class T>
struct TrySendError {
    TrySendErrorKind kind;
    T value;
};
// A send whose receiver is gone; holds the value back.
template <class T>
struct SendError {
    T value;
};
enum class TryRecvError { Empty, Closed };
enum class RecvTimeoutError { Timeout, Closed };

namespace detail {

// A completion posted to the executor of a waiting task; safe to fire from any thread, and
// fired at most once. Until then it counts as outstanding work of the task's event loop, as a
// pending I/O operation would.
using Wakeup = std::function<void()>;

template <class Handler>
Wakeup make_wakeup(Handler&& handler) {
    using Work = decltype(asio::prefer(asio::get_associated_executor(handler),
                                       asio::execution::outstanding_work.tracked));
    struct Pending {
        std::decay_t<Handler> handler;
        std::optional<Work> work;
    };
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto p = std::make_shared<Pending>(Pending{std::forward<Handler>(handler), std::move(work)});
    return [p]() {
        if (!p->work) return;
        Work w = std::move(*p->work);
        p->work.reset();
        asio::post(w, [p]() mutable { p->handler(); });
    };
}

template <class T>
struct ChannelState {
    std::mutex mu;
    std::condition_variable recv_cv;
    std::condition_variable send_cv;
    std::deque<T> items;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::vector<Wakeup> recv_waiters;
    std::vector<Wakeup> send_waiters;

    bool full() const { return capacity != 0 && items.size() >= capacity; }

    // Both called with `mu` held; the wake-ups run after it is released.
    std::vector<Wakeup> take(std::vector<Wakeup>& w) {
        std::vector<Wakeup> out;
        out.swap(w);
        return out;
    }
    static void fire(std::vector<Wakeup> ws) {
        for (auto& w : ws) w();
    }
};


// The waits of async_send / async_recv. They are plain functions, not coroutines: GCC 12
// mishandles lambdas with captures that are temporaries inside a co_await expression.
template <class T>
asio::awaitable<void> wait_for_room(std::shared_ptr<ChannelState<T>> st) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [](auto handler, std::shared_ptr<ChannelState<T>> st) {
            std::unique_lock lk(st->mu);
            if (!st->receiver_alive || !st->full()) {
                lk.unlock();
                make_wakeup(std::move(handler))();
            } else {
                st->send_waiters.push_back(make_wakeup(std::move(handler)));
            }
        },
        asio::use_awaitable, std::move(st));
}

template <class T>
asio::awaitable<void> wait_for_item(std::shared_ptr<ChannelState<T>> st) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [](auto handler, std::shared_ptr<ChannelState<T>> st) {
            std::unique_lock lk(st->mu);
            if (!st->items.empty() || st->senders == 0) {
                lk.unlock();
                make_wakeup(std::move(handler))();
            } else {
                st->recv_waiters.push_back(make_wakeup(std::move(handler)));
            }
        },
        asio::use_awaitable, std::move(st));
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    bool valid() const { return s_ != nullptr; }
    // Drops this sending end now (as its destructor would).
    void reset() {
        if (!s_) return;
        std::vector<detail::Wakeup> ws;
        {
            std::lock_guard lk(s_->mu);
            if (--s_->senders == 0) {
                ws = s_->take(s_->recv_waiters);
                s_->recv_cv.notify_all();
            }
        }
        detail::ChannelState<T>::fire(std::move(ws));
        s_.reset();
    }

    bool is_closed() const {
        std::lock_guard lk(s_->mu);
        return !s_->receiver_alive;
    }

    Result<void, TrySendError<T>> try_send(T value) {
        std::vector<detail::Wakeup> ws;
        {
            std::lock_guard lk(s_->mu);
            if (!s_->receiver_alive) return fail(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
            if (s_->full()) return fail(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
            s_->items.push_back(std::move(value));
            ws = s_->take(s_->recv_waiters);
        }
        s_->recv_cv.notify_one();
        detail::ChannelState<T>::fire(std::move(ws));
        return {};
    }

    // Blocks the calling thread until there is room. Never call it on the event loop.
    Result<void, SendError<T>> send(T value) {
        std::vector<detail::Wakeup> ws;
        {
            std::unique_lock lk(s_->mu);
            s_->send_cv.wait(lk, [&] { return !s_->receiver_alive || !s_->full(); });
            if (!s_->receiver_alive) return fail(SendError<T>{std::move(value)});
            s_->items.push_back(std::move(value));
            ws = s_->take(s_->recv_waiters);
        }
        s_->recv_cv.notify_one();
        detail::ChannelState<T>::fire(std::move(ws));
        return {};
    }

    // Suspends the calling task until there is room.
    asio::awaitable<Result<void, SendError<T>>> async_send(T value) {
        for (;;) {
            auto r = try_send(std::move(value));
            if (r) co_return Result<void, SendError<T>>{};
            auto& e = r.error();
            if (e.kind == TrySendErrorKind::Closed) co_return fail(SendError<T>{std::move(e.value)});
            value = std::move(e.value);
            co_await detail::wait_for_room(s_);
        }
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
    void attach() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        ++s_->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    bool valid() const { return s_ != nullptr; }
    // Drops the receiving end: later sends fail and hand their value back.
    void reset() {
        if (!s_) return;
        std::vector<detail::Wakeup> ws;
        {
            std::lock_guard lk(s_->mu);
            s_->receiver_alive = false;
            s_->items.clear();
            ws = s_->take(s_->send_waiters);
        }
        s_->send_cv.notify_all();
        detail::ChannelState<T>::fire(std::move(ws));
        s_.reset();
    }

    Result<T, TryRecvError> try_recv() {
        std::vector<detail::Wakeup> ws;
        std::optional<T> v;
        {
            std::lock_guard lk(s_->mu);
            if (s_->items.empty()) return fail(s_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
            v.emplace(std::move(s_->items.front()));
            s_->items.pop_front();
            ws = s_->take(s_->send_waiters);
        }
        s_->send_cv.notify_one();
        detail::ChannelState<T>::fire(std::move(ws));
        return std::move(*v);
    }

    // Blocks until an item arrives; none once every sender is gone and the buffer is empty.
    std::optional<T> recv() {
        std::unique_lock lk(s_->mu);
        s_->recv_cv.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
        return pop_locked(lk);
    }

    // Blocks for at most `timeout`.
    template <class Rep, class Period>
    Result<T, RecvTimeoutError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(s_->mu);
        if (!s_->recv_cv.wait_for(lk, timeout, [&] { return !s_->items.empty() || s_->senders == 0; }))
            return fail(RecvTimeoutError::Timeout);
        auto v = pop_locked(lk);
        if (!v) return fail(RecvTimeoutError::Closed);
        return std::move(*v);
    }

    // Suspends the calling task until an item arrives; none once closed and drained.
    asio::awaitable<std::optional<T>> async_recv() {
        for (;;) {
            auto r = try_recv();
            if (r) co_return std::optional<T>(std::move(*r));
            if (r.error() == TryRecvError::Closed) co_return std::nullopt;
            co_await detail::wait_for_item(s_);
        }
    }

    // Items waiting now.
    std::size_t size() const {
        std::lock_guard lk(s_->mu);
        return s_->items.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

    std::optional<T> pop_locked(std::unique_lock<std::mutex>& lk) {
        if (s_->items.empty()) return std::nullopt;
        std::optional<T> v(std::move(s_->items.front()));
        s_->items.pop_front();
        auto ws = s_->take(s_->send_waiters);
        lk.unlock();
        s_->send_cv.notify_one();
        detail::ChannelState<T>::fire(std::move(ws));
        return v;
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel holding at most `capacity` items; 0 makes it unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>();
    s->capacity = capacity;
    return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
    return make_channel<T>(0);
}

}  // namespace orvale
