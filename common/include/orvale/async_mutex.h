// A mutex for the tasks of one event loop: a task that finds it held suspends until the mutex
// is handed to it, and never blocks the loop. Tasks get the mutex in the order they asked for
// it, so work that must keep an order (one delivery after another) stays in that order.
//
// A task suspended in lock() when its event loop is destroyed is destroyed with the loop (see
// orvale/loop_life.h). unlock() may be called from any thread; it resumes the next task on
// that task's own loop.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include "orvale/asio.h"
#include "orvale/channel.h"

namespace orvale {

class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes once the calling task holds the mutex. A plain function returning the
    // awaitable, for the reason given in orvale/channel.h.
    asio::awaitable<void> lock() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock lk(mu_);
                if (!locked_) {
                    locked_ = true;
                    lk.unlock();
                    detail::make_wakeup(std::move(handler))();
                } else {
                    waiters_.push_back(detail::make_wakeup(std::move(handler)));
                }
            },
            asio::use_awaitable);
    }

    // Hands the mutex to the task that has waited longest, or frees it when none waits.
    void unlock() {
        detail::Wakeup next;
        {
            std::lock_guard lk(mu_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next();
    }

private:
    std::mutex mu_;
    bool locked_ = false;
    std::deque<detail::Wakeup> waiters_;
};

// Unlocks, at the end of its scope, a mutex that the task has just locked:
//     co_await mutex.lock();
//     AsyncLockGuard held{mutex};
class [[nodiscard]] AsyncLockGuard {
public:
    explicit AsyncLockGuard(AsyncMutex& mutex) : mutex_(mutex) {}
    AsyncLockGuard(const AsyncLockGuard&) = delete;
    AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
    ~AsyncLockGuard() { mutex_.unlock(); }

private:
    AsyncMutex& mutex_;
};

}  // namespace orvale
