// Queues whose sender never waits: the overflow policy that drops what finds them full, and the
// counter that reports those drops at most once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "orvale/channel.h"
#include "orvale/log_pace.h"

namespace orvale {

// Counts frames dropped at one place in the frame path. count() is cheap and may be called from
// one thread at a time per counter; total() from any thread.
class DropCounter {
public:
    // `what` names the dropped frames in the record, e.g. "preview frames (live view behind)".
    DropCounter(std::shared_ptr<spdlog::logger> logger, std::string what);

    // One more drop; logs a warn record "dropped N <what> since the last report, T in all" when
    // the last one is at least a second old.
    void count();
    std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::string what_;
    std::atomic<std::uint64_t> total_{0};
    LogPace pace_{1, std::chrono::seconds(1)};
};

// The overflow policy of a queue whose sender never waits: a value that finds the queue full is
// dropped and counted under the queue's own words, and the sender goes on. A receiver that is
// gone is no overflow: the caller decides what that means. Chosen once per queue, by the owner
// of its sending end; used from one thread at a time, as DropCounter is.
class DiscardNew {
public:
    enum class Outcome { Taken, Dropped, Closed };

    // `what` names the dropped values in the record (see DropCounter).
    DiscardNew(std::shared_ptr<spdlog::logger> logger, std::string what)
        : drops_(std::move(logger), std::move(what)) {}

    // What the try_send that gave `sent` came to; a Dropped value is counted here. A Closed value
    // stays in `sent` for the caller.
    template <class T>
    Outcome settle(const Result<void, TrySendError<T>>& sent) {
        if (sent) return Outcome::Taken;
        if (sent.error().kind == TrySendErrorKind::Closed) return Outcome::Closed;
        drops_.count();
        return Outcome::Dropped;
    }

    // A value the sender drops without offering it, because the queue holds as many as the
    // sender lets it: counted as one that found the queue full.
    void drop() { drops_.count(); }

private:
    DropCounter drops_;
};

}  // namespace orvale
