// What other threads may still do with an event loop, and what dies with it.
//
// A task parked on something that another thread completes (a channel, a WakeSignal, a lock
// handed over by another task) leaves its completion handler outside the loop. If the loop is
// destroyed first, a later wake-up would post into freed memory, and the parked task (its
// coroutine frame and everything it holds) would never be freed. So every parked handler is
// registered with a service of the loop's execution context: when the loop is destroyed, the
// service's shutdown destroys every parked handler (and with it the task's frame) while the
// loop is still whole, and from then on every wake-up and every guarded post is a no-op.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "orvale/asio.h"

namespace orvale {

namespace detail {

// One handler parked until another party wakes it.
class Parked {
public:
    virtual ~Parked() = default;
    // Destroys the handler without running it. Called once the loop is closed.
    virtual void discard() = 0;
};

// The part of a loop's lifetime that outlives the loop: whether it is closed, and the handlers
// parked on it. Everything that posts into the loop from outside its run holds `mu` while it
// checks `closed` and posts, so no post can overlap the loop's destruction.
struct LoopLife {
    std::mutex mu;
    bool closed = false;
    std::unordered_map<Parked*, std::weak_ptr<Parked>> parked;
};

class LoopLifeService final : public asio::execution_context::service {
public:
    using key_type = LoopLifeService;
    static inline asio::execution_context::id id;

    explicit LoopLifeService(asio::execution_context& context)
        : asio::execution_context::service(context), life_(std::make_shared<LoopLife>()) {}

    const std::shared_ptr<LoopLife>& life() const { return life_; }

private:
    // Runs while the loop is destroyed, before its queued handlers are destroyed: closes the
    // loop for outside posts and destroys every parked handler. Destroying a handler of a
    // suspended task posts the destruction of its frame, which the loop's own shutdown then
    // performs.
    void shutdown() override {
        for (;;) {
            std::vector<std::shared_ptr<Parked>> taken;
            bool dying = false;
            {
                std::lock_guard lk(life_->mu);
                life_->closed = true;
                for (auto& [raw, weak] : life_->parked) {
                    if (auto p = weak.lock()) {
                        taken.push_back(std::move(p));
                    } else {
                        // Being destroyed on another thread right now; its destructor
                        // destroys the handler under `mu` and removes the entry.
                        dying = true;
                    }
                }
                for (auto& p : taken) life_->parked.erase(p.get());
            }
            for (auto& p : taken) p->discard();
            taken.clear();
            if (!dying) {
                std::lock_guard lk(life_->mu);
                if (life_->parked.empty()) return;
            } else {
                std::this_thread::yield();
            }
        }
    }

    std::shared_ptr<LoopLife> life_;
};

template <class Executor>
std::shared_ptr<LoopLife> loop_life_of(const Executor& ex) {
    asio::execution_context& context = asio::query(ex, asio::execution::context);
    return asio::use_service<LoopLifeService>(context).life();
}

}  // namespace detail

// Posts into one event loop from anywhere, as long as that loop lives; after the loop is
// destroyed, posting does nothing. Create it on the loop's thread (or before the loop runs).
template <class Executor>
class LoopGuard {
public:
    LoopGuard() = default;
    explicit LoopGuard(Executor ex) : ex_(std::move(ex)), life_(detail::loop_life_of(ex_)) {}

    // Posts `f` to the loop; false (and `f` dropped) when the loop is gone or there is none.
    template <class F>
    bool post(F&& f) const {
        if (!life_) return false;
        std::lock_guard lk(life_->mu);
        if (life_->closed) return false;
        asio::post(ex_, std::forward<F>(f));
        return true;
    }

private:
    Executor ex_;
    std::shared_ptr<detail::LoopLife> life_;
};

}  // namespace orvale
