// What tests and benchmarks see of the frame path: every frame the frame-processing thread
// finishes and every frame the recording thread writes.
#pragma once

#include <chrono>

#include "grabline/frame.h"

namespace orvale {

// Sees every frame the frame-processing thread finishes (benchmarks measure the frame path with it), and
// every frame the recording thread takes and writes (tests slow the writes down with it, as a slow
// disk would, or hold the writer at a frame).
class FrameObserver {
public:
    virtual ~FrameObserver() = default;
    // Called on the frame thread; must not block. `received`: the host's UTC clock when the
    // thread took the frame from the channel; `cpu`: the thread's CPU time spent on the frame.
    virtual void on_frame(const grabline::Frame& frame, grabline::DateTime received,
                          std::chrono::nanoseconds cpu) = 0;
    // Called on the recording thread when it takes the frame off its queue, before the write.
    virtual void on_taken(const grabline::Frame& frame) { (void)frame; }
    // Called on the recording thread once the frame is in the open file, as part of the write.
    virtual void on_recorded(const grabline::Frame& frame) { (void)frame; }
};

}  // namespace orvale
