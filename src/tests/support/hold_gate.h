// A point where one thread stops until the test lets it go, for tests that hold a worker at a
// chosen step (a writer in the middle of a frame, as a disk that stalls would).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvale::testing_support {

class HoldGate {
public:
    // Called by the held thread: stops until release().
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    // Called by the test: true once a thread stopped in hold(), false after `limit`.
    [[nodiscard]] bool wait_until_held(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, released_ = false;
};

}  // namespace orvale::testing_support
