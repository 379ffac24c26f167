// Channels between the event loop and plain threads.
//
// One template serves every channel of the program: bounded or unbounded; awaited from the
// event loop (async_send / async_recv suspend the task, never block the loop and hold no mutex
// while waiting); blocking from threads (send / recv / recv_for); try_send / try_recv anywhere,
// and post anywhere for a send that queues past the capacity rather than wait. The receiver
// sees "closed" once every sender is gone, after the items still buffered; a send fails and
// hands the value back once the receiver is gone.
//
// The event loop (an io_context) runs on exactly one thread, and the blocking calls (send,
// recv, recv_for) are for other threads only: called on the loop they would stop it.
//
// An end that was reset or moved from is closed: every operation on it is defined (sends fail
// and hand the value back, receives report "closed"), and a task that was awaiting it wakes
// with "closed". A task parked on a channel when its event loop is destroyed is destroyed with
// the loop (see orvale/loop_life.h); later operations on the channel do not touch the loop.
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
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "orvale/asio.h"
#include "orvale/loop_life.h"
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

// The capacity of an unbounded channel: no number of items fills it.
inline constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

// A completion posted to the executor of a waiting task; safe to fire from any thread, and
// fired at most once. Until then it counts as outstanding work of the task's event loop, as a
// pending I/O operation would. Once that loop is destroyed, firing it does nothing: the loop's
// destruction already destroyed the handler (and so the waiting task).
using Wakeup = std::function<void()>;

template <class Handler, class Work>
class ParkedHandler final : public Parked {
public:
    ParkedHandler(Handler handler, Work work, std::shared_ptr<LoopLife> life)
        : handler_(std::move(handler)), work_(std::move(work)), life_(std::move(life)) {}
    ParkedHandler(const ParkedHandler&) = delete;
    ParkedHandler& operator=(const ParkedHandler&) = delete;

    // A wake-up dropped without firing: the handler (a suspended task) is destroyed while the
    // loop cannot be closed underneath.
    ~ParkedHandler() override {
        std::lock_guard lk(life_->mu);
        handler_.reset();
        work_.reset();
        life_->parked.erase(this);
    }

    void discard() override {
        handler_.reset();
        work_.reset();
    }

    void fire() {
        std::lock_guard lk(life_->mu);
        if (life_->closed || !handler_) return;
        life_->parked.erase(this);
        Work w = std::move(*work_);
        work_.reset();
        asio::post(w, [h = std::move(*handler_)]() mutable { h(); });
        handler_.reset();
    }

    // Registers with the loop; a loop already closed destroys the handler at once.
    static std::shared_ptr<ParkedHandler> park(Handler handler) {
        auto ex = asio::get_associated_executor(handler);
        auto life = loop_life_of(ex);
        auto p = std::make_shared<ParkedHandler>(
            std::move(handler), asio::prefer(ex, asio::execution::outstanding_work.tracked), life);
        std::lock_guard lk(life->mu);
        if (life->closed) {
            p->discard();
        } else {
            life->parked.emplace(p.get(), p);
        }
        return p;
    }

private:
    std::optional<Handler> handler_;
    std::optional<Work> work_;
    std::shared_ptr<LoopLife> life_;
};

template <class Handler>
Wakeup make_wakeup(Handler&& handler) {
    using H = std::decay_t<Handler>;
    using Work = decltype(asio::prefer(asio::get_associated_executor(std::declval<H&>()),
                                       asio::execution::outstanding_work.tracked));
    auto p = ParkedHandler<H, Work>::park(H(std::forward<Handler>(handler)));
    return [p]() { p->fire(); };
}

// A task waiting on one end of a channel. `owner` is the end it waits through; when that end
// is reset or moved from, the waiter is marked detached and woken, and reports "closed".
struct Waiter {
    const void* owner = nullptr;
    std::shared_ptr<bool> detached;
    Wakeup wake;
};

template <class T>
struct ChannelState {
    std::mutex mu;
    std::condition_variable recv_cv;
    std::condition_variable send_cv;
    std::deque<T> items;
    std::size_t capacity = kNoBound;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::vector<Waiter> recv_waiters;
    std::vector<Waiter> send_waiters;

    bool full() const { return items.size() >= capacity; }

    // Called with `mu` held; the wake-ups run after it is released.
    std::vector<Waiter> take(std::vector<Waiter>& w) {
        std::vector<Waiter> out;
        out.swap(w);
        return out;
    }
    // The waiters of one end, marked detached. Called with `mu` held.
    static std::vector<Waiter> detach(std::vector<Waiter>& w, const void* owner) {
        std::vector<Waiter> out;
        for (auto it = w.begin(); it != w.end();) {
            if (it->owner == owner) {
                *it->detached = true;
                out.push_back(std::move(*it));
                it = w.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    static void fire(std::vector<Waiter> ws) {
        for (auto& w : ws) w.wake();
    }
};

// The waits of async_send / async_recv. They are plain functions, not coroutines: GCC 12
// mishandles lambdas with captures that are temporaries inside a co_await expression.
template <class T>
asio::awaitable<void> wait_for_room(std::shared_ptr<ChannelState<T>> st, const void* owner,
                                    std::shared_ptr<bool> detached) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [](auto handler, std::shared_ptr<ChannelState<T>> st, const void* owner,
           std::shared_ptr<bool> detached) {
            std::unique_lock lk(st->mu);
            if (!st->receiver_alive || !st->full()) {
                lk.unlock();
                make_wakeup(std::move(handler))();
            } else {
                st->send_waiters.push_back(
                    Waiter{owner, std::move(detached), make_wakeup(std::move(handler))});
            }
        },
        asio::use_awaitable, std::move(st), owner, std::move(detached));
}

template <class T>
asio::awaitable<void> wait_for_item(std::shared_ptr<ChannelState<T>> st, const void* owner,
                                    std::shared_ptr<bool> detached) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [](auto handler, std::shared_ptr<ChannelState<T>> st, const void* owner,
           std::shared_ptr<bool> detached) {
            std::unique_lock lk(st->mu);
            if (!st->items.empty() || st->senders == 0 || !st->receiver_alive) {
                lk.unlock();
                make_wakeup(std::move(handler))();
            } else {
                st->recv_waiters.push_back(
                    Waiter{owner, std::move(detached), make_wakeup(std::move(handler))});
            }
        },
        asio::use_awaitable, std::move(st), owner, std::move(detached));
}

inline bool read_locked(std::mutex& mu, const bool& flag) {
    std::lock_guard lk(mu);
    return flag;
}

// The deadline `timeout` from now, or none when it lies beyond what the clock can hold.
template <class Rep, class Period>
std::optional<std::chrono::steady_clock::time_point> saturating_deadline(
    std::chrono::duration<Rep, Period> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (!(timeout > std::chrono::duration<Rep, Period>::zero())) return now;
    // Compared in long double seconds, which no duration overflows.
    using Wide = std::chrono::duration<long double>;
    const Wide room = Wide(Clock::time_point::max() - now);
    const Wide wanted = Wide(timeout);
    if (!(wanted < room)) return std::nullopt;
    auto step = std::chrono::duration_cast<Clock::duration>(wanted);
    if (Wide(step) < wanted) step += Clock::duration(1);  // never wake before the time-out
    if (step >= Clock::time_point::max() - now) return std::nullopt;
    return now + step;
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    // The moved-from end is closed; a task awaiting it wakes with "closed".
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) { o.detach_waiters_of(s_); }
    Sender& operator=(Sender o) noexcept {
        detach_waiters_of(s_);
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    bool valid() const { return s_ != nullptr; }
    // Drops this sending end now (as its destructor would); a task awaiting a send on it wakes
    // and gets its value back.
    void reset() {
        if (!s_) return;
        std::vector<detail::Waiter> ws;
        {
            std::lock_guard lk(s_->mu);
            ws = detail::ChannelState<T>::detach(s_->send_waiters, this);
            if (--s_->senders == 0) {
                auto rs = s_->take(s_->recv_waiters);
                for (auto& r : rs) ws.push_back(std::move(r));
                s_->recv_cv.notify_all();
            }
        }
        detail::ChannelState<T>::fire(std::move(ws));
        s_.reset();
    }

    // Items waiting now.
    std::size_t size() const {
        if (!s_) return 0;
        std::lock_guard lk(s_->mu);
        return s_->items.size();
    }

    // True once the receiver is gone (or this end was reset).
    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lk(s_->mu);
        return !s_->receiver_alive;
    }

    // Never blocks; callable anywhere, the event loop included.
    Result<void, TrySendError<T>> try_send(T value) { return try_send_on(s_, std::move(value)); }

    // Never waits and never finds the channel full: past its capacity the value queues behind
    // the buffer. For a channel whose capacity says how many items are expected to wait, fed
    // from the event loop, which must not wait. Fails, handing the value back, only once the
    // receiver is gone.
    Result<void, SendError<T>> post(T value) {
        auto r = try_send_on(s_, std::move(value), true);
        if (!r) return fail(SendError<T>{std::move(r.error().value)});
        return {};
    }

    // Blocks the calling thread until there is room. Never call it on the event loop.
    Result<void, SendError<T>> send(T value) {
        auto st = s_;
        if (!st) return fail(SendError<T>{std::move(value)});
        std::vector<detail::Waiter> ws;
        {
            std::unique_lock lk(st->mu);
            st->send_cv.wait(lk, [&] { return !st->receiver_alive || !st->full(); });
            if (!st->receiver_alive) return fail(SendError<T>{std::move(value)});
            st->items.push_back(std::move(value));
            ws = st->take(st->recv_waiters);
        }
        st->recv_cv.notify_one();
        detail::ChannelState<T>::fire(std::move(ws));
        return {};
    }

    // Suspends the calling task (on the event loop) until there is room. It touches this
    // Sender object only before its first suspension.
    asio::awaitable<Result<void, SendError<T>>> async_send(T value) {
        std::shared_ptr<detail::ChannelState<T>> st = s_;
        const void* owner = this;
        for (;;) {
            auto r = try_send_on(st, std::move(value));
            if (r) co_return Result<void, SendError<T>>{};
            auto& e = r.error();
            if (e.kind == TrySendErrorKind::Closed) co_return fail(SendError<T>{std::move(e.value)});
            value = std::move(e.value);
            auto detached = std::make_shared<bool>(false);
            co_await detail::wait_for_room(st, owner, detached);
            if (detail::read_locked(st->mu, *detached)) co_return fail(SendError<T>{std::move(value)});
        }
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
    void attach() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        ++s_->senders;
    }
    // Wakes, as detached, the tasks awaiting a send through this object on `st`.
    void detach_waiters_of(const std::shared_ptr<detail::ChannelState<T>>& st) {
        if (!st) return;
        std::vector<detail::Waiter> ws;
        {
            std::lock_guard lk(st->mu);
            ws = detail::ChannelState<T>::detach(st->send_waiters, this);
        }
        detail::ChannelState<T>::fire(std::move(ws));
    }
    static Result<void, TrySendError<T>> try_send_on(const std::shared_ptr<detail::ChannelState<T>>& st,
                                                     T value, bool past_capacity = false) {
        if (!st) return fail(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
        std::vector<detail::Waiter> ws;
        {
            std::lock_guard lk(st->mu);
            if (!st->receiver_alive) return fail(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
            if (st->full() && !past_capacity)
                return fail(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
            st->items.push_back(std::move(value));
            ws = st->take(st->recv_waiters);
        }
        st->recv_cv.notify_one();
        detail::ChannelState<T>::fire(std::move(ws));
        return {};
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    // The moved-from end is closed; a task awaiting it wakes with "closed".
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) { o.detach_waiters_of(s_); }
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = std::move(o.s_);
            o.detach_waiters_of(s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    bool valid() const { return s_ != nullptr; }
    // Drops the receiving end: later sends fail and hand their value back, and a task awaiting
    // a receive on it wakes with "closed".
    void reset() {
        if (!s_) return;
        std::vector<detail::Waiter> ws;
        std::deque<T> dropped;
        {
            std::lock_guard lk(s_->mu);
            s_->receiver_alive = false;
            dropped.swap(s_->items);
            ws = s_->take(s_->send_waiters);
            for (auto& r : detail::ChannelState<T>::detach(s_->recv_waiters, this))
                ws.push_back(std::move(r));
        }
        s_->send_cv.notify_all();
        s_->recv_cv.notify_all();
        detail::ChannelState<T>::fire(std::move(ws));
        s_.reset();
    }

    // Never blocks; callable anywhere, the event loop included.
    Result<T, TryRecvError> try_recv() {
        if (!s_) return fail(TryRecvError::Closed);
        std::vector<detail::Waiter> ws;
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

    // Blocks the calling thread until an item arrives; none once every sender is gone and the
    // buffer is empty. Never call it on the event loop.
    std::optional<T> recv() {
        auto st = s_;
        if (!st) return std::nullopt;
        std::unique_lock lk(st->mu);
        st->recv_cv.wait(lk, [&] { return !st->items.empty() || st->senders == 0 || !st->receiver_alive; });
        return pop_locked(st, lk);
    }

    // Blocks the calling thread for at most `timeout` (any length: a time-out beyond the
    // clock's range waits without limit). Never call it on the event loop.
    template <class Rep, class Period>
    Result<T, RecvTimeoutError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        auto st = s_;
        if (!st) return fail(RecvTimeoutError::Closed);
        auto ready = [&] { return !st->items.empty() || st->senders == 0 || !st->receiver_alive; };
        const auto deadline = detail::saturating_deadline(timeout);
        std::unique_lock lk(st->mu);
        if (deadline) {
            if (!st->recv_cv.wait_until(lk, *deadline, ready)) return fail(RecvTimeoutError::Timeout);
        } else {
            st->recv_cv.wait(lk, ready);
        }
        auto v = pop_locked(st, lk);
        if (!v) return fail(RecvTimeoutError::Closed);
        return std::move(*v);
    }

    // Suspends the calling task (on the event loop) until an item arrives; none once closed and
    // drained. It touches this Receiver object only before its first suspension.
    asio::awaitable<std::optional<T>> async_recv() {
        std::shared_ptr<detail::ChannelState<T>> st = s_;
        const void* owner = this;
        if (!st) co_return std::nullopt;
        for (;;) {
            bool closed = false;
            std::optional<T> v = take_item(st, closed);
            if (v || closed) co_return v;
            auto detached = std::make_shared<bool>(false);
            co_await detail::wait_for_item(st, owner, detached);
            if (detail::read_locked(st->mu, *detached)) co_return std::nullopt;
        }
    }

    // Items waiting now.
    std::size_t size() const {
        if (!s_) return 0;
        std::lock_guard lk(s_->mu);
        return s_->items.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

    void detach_waiters_of(const std::shared_ptr<detail::ChannelState<T>>& st) {
        if (!st) return;
        std::vector<detail::Waiter> ws;
        {
            std::lock_guard lk(st->mu);
            ws = detail::ChannelState<T>::detach(st->recv_waiters, this);
        }
        detail::ChannelState<T>::fire(std::move(ws));
    }

    // The next item, if any; `closed` when there is none and none can come.
    static std::optional<T> take_item(const std::shared_ptr<detail::ChannelState<T>>& st, bool& closed) {
        std::vector<detail::Waiter> ws;
        std::optional<T> v;
        {
            std::lock_guard lk(st->mu);
            if (!st->receiver_alive) {
                closed = true;
                return v;
            }
            if (st->items.empty()) {
                closed = st->senders == 0;
                return v;
            }
            v.emplace(std::move(st->items.front()));
            st->items.pop_front();
            ws = st->take(st->send_waiters);
        }
        st->send_cv.notify_one();
        detail::ChannelState<T>::fire(std::move(ws));
        return v;
    }

    static std::optional<T> pop_locked(const std::shared_ptr<detail::ChannelState<T>>& st,
                                       std::unique_lock<std::mutex>& lk) {
        if (st->items.empty() || !st->receiver_alive) return std::nullopt;
        std::optional<T> v(std::move(st->items.front()));
        st->items.pop_front();
        auto ws = st->take(st->send_waiters);
        lk.unlock();
        st->send_cv.notify_one();
        detail::ChannelState<T>::fire(std::move(ws));
        return v;
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel holding at most `capacity` items. A channel always has room for one: a capacity of 0
// is taken as 1. make_unbounded_channel makes a channel without bound.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto st = std::make_shared<detail::ChannelState<T>>();
    st->capacity = capacity == 0 ? 1 : capacity;
    return {Sender<T>(st), Receiver<T>(st)};
}

// A channel that any number of items may wait in: a send never finds it full.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
    auto st = std::make_shared<detail::ChannelState<T>>();  // no capacity: no bound
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace orvale
