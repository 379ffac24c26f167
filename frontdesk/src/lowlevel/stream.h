// The shared control block of one event-stream response: the receiving end of its chunk
// channel (used only by the response writer), the writer's wake-up and the abort switch.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "frontdesk/types.h"
#include "orvale/channel.h"
#include "orvale/waker.h"

namespace frontdesk::detail {

struct StreamControl {
    // A new stream whose channel holds at most `capacity` chunks, and its first sender.
    static std::pair<ChunkSender, std::shared_ptr<StreamControl>> create(std::size_t capacity);

    // Ends the response at once: later sends fail, the writer stops and the connection closes.
    void abort();
    bool aborted() const;
    // The server's way to interrupt a write that is in progress; called on abort().
    void set_abort_hook(std::function<void()> hook);
    // Called by the writer when it stops for any reason: the channel's receiver goes away, so
    // every later send fails.
    void finish();
    bool finished() const;
    void wake() const { waker_.wake(); }

    // Used by the writer only, on the event loop.
    orvale::Receiver<EventChunk> rx;
    orvale::WakeSignal signal;

private:
    mutable std::mutex mu_;
    bool aborted_ = false;
    bool finished_ = false;
    std::function<void()> abort_hook_;
    orvale::Waker waker_;
};

}  // namespace frontdesk::detail
