// The two halves of one event-stream response: the control block that every ChunkSender
// shares (abort switch and the writer's wake-up), and the body that the response writer takes
// (the channel's receiving end). The writer holds the control block only weakly, so that a
// writer waiting for chunks and the senders that would wake it never keep each other alive.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "frontdesk/types.h"
#include "orvale/channel.h"
#include "orvale/waker.h"

namespace frontdesk::detail {

struct StreamControl {
    StreamControl() : waker_(signal.waker()) {}

    // Ends the response at once: later sends fail, the writer stops and the connection closes.
    void abort();
    bool aborted() const;
    // The server's way to interrupt a write in progress; run by abort(), or at once when the
    // stream was already aborted.
    void set_abort_hook(std::function<void()> hook);
    void clear_abort_hook();
    void wake() const { waker_.wake(); }
    // The server has stopped writing the response: runs the end hook, once.
    void end();
    // Runs `hook` at end(), or at once when the response has ended already.
    void set_end_hook(std::function<void()> hook);

    // The writer waits on it between chunks.
    orvale::WakeSignal signal;

private:
    // A hook for an event that happens once (the abort, the end): kept until the event, or run
    // at once when set after it. Guarded by mu_.
    struct OnceHook {
        bool happened = false;
        std::function<void()> hook;
    };
    // Marks the event as happened and hands back its hook to run outside the lock; nothing when
    // it had happened already.
    std::optional<std::function<void()>> happen(OnceHook& event);
    // Keeps `hook` for the event, or hands it back to run at once when the event has happened.
    std::function<void()> keep_or_return(OnceHook& event, std::function<void()> hook);

    mutable std::mutex mu_;
    OnceHook abort_;
    OnceHook end_;
    orvale::Waker waker_;
};

struct StreamBody {
    // A new stream whose channel holds at most `capacity` chunks, and its first sender.
    static std::pair<ChunkSender, std::shared_ptr<StreamBody>> create(std::size_t capacity);

    orvale::Receiver<EventChunk> rx;
    std::shared_ptr<StreamControl> control;
    // The session that opened the stream; the server caps the streams of one session.
    SessionKey session;
};

}  // namespace frontdesk::detail
