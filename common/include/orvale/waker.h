// Waking an event-loop task from another thread.
//
// A task that polls something not yet ready hands out a Waker and awaits its WakeSignal; any
// thread may call Waker::wake(). The shared state outlives both ends, so a waker kept by a
// thread stays safe to call after the task, or the object it polled, is gone. A wake that comes
// before the task waits is kept, so it is never lost. wake() never blocks and is safe from any
// thread, also after the task's event loop is gone (the parked task died with the loop).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "orvale/channel.h"

namespace orvale {

namespace detail {
struct WakeState {
    std::mutex mu;
    bool pending = false;
    std::optional<Wakeup> waiter;
};
}  // namespace detail

class Waker {
public:
    Waker() = default;
    explicit Waker(std::shared_ptr<detail::WakeState> s) : s_(std::move(s)) {}
    bool valid() const { return s_ != nullptr; }
    void wake() const {
        if (!s_) return;
        std::optional<detail::Wakeup> w;
        {
            std::lock_guard lk(s_->mu);
            if (s_->waiter) {
                w = std::move(s_->waiter);
                s_->waiter.reset();
            } else {
                s_->pending = true;
            }
        }
        if (w) (*w)();
    }

private:
    std::shared_ptr<detail::WakeState> s_;
};

class WakeSignal {
public:
    WakeSignal() : s_(std::make_shared<detail::WakeState>()) {}
    Waker waker() const { return Waker(s_); }

    // Completes at the first wake() since the last completed wait. One task waits at a time.
    // A plain function, not a coroutine, for the reason given in channel.h.
    asio::awaitable<void> wait() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [](auto handler, std::shared_ptr<detail::WakeState> st) {
                std::unique_lock lk(st->mu);
                if (st->pending) {
                    st->pending = false;
                    lk.unlock();
                    detail::make_wakeup(std::move(handler))();
                } else {
                    st->waiter = detail::make_wakeup(std::move(handler));
                }
            },
            asio::use_awaitable, s_);
    }

private:
    std::shared_ptr<detail::WakeState> s_;
};

}  // namespace orvale
