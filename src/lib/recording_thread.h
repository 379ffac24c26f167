// The recording thread: opens, writes and closes the FMF files in the order the frame thread
// hands it starts, stops and frames, so that the file writes run beside tracking and the live
// view, and the frame thread never waits for the disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "grabline/frame.h"
#include "orvale_app/app_error.h"
#include "orvale_app/frame_observer.h"
#include "orvale_app/msg.h"

namespace orvale {

// The frame thread's end of the recording thread. Every call is made on the frame thread and
// returns at once, whatever the writer is doing: starts and stops always find room in the queue,
// and a frame that finds the frame queue full ends its recording there (the log and the page say
// so at once; the frames queued before it still go to the file).
class RecordingThread {
public:
    struct Settings {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        grabline::PixelFormat pixel_format;
        // How many frames may wait for the writer.
        std::size_t queue_frames = 0;
        std::shared_ptr<FrameObserver> observer;  // may be null
    };

    // Starts the thread and registers the finisher that makes the open file whole when the
    // process ends; an error when the system refuses a thread.
    static AppResult<std::unique_ptr<RecordingThread>> start(Settings settings);

    RecordingThread(const RecordingThread&) = delete;
    RecordingThread& operator=(const RecordingThread&) = delete;
    // Lets the thread finish what it was handed, then joins it; once the process is ending (the
    // finisher has run) the thread is left to that end instead.
    ~RecordingThread();

    // The shared state, where recordings publish their outcome.
    void use_store(SharedStore store);
    // A new recording to `filename` (which ends the open one), for the recording command that
    // made the state's recording_switches `switch_number`.
    void start_recording(std::string filename, std::uint64_t switch_number);
    void stop_recording();
    // Whether a recording takes frames now: one was started, and neither a stop, a full queue nor
    // a failure of the writer has ended it.
    bool wants_frames();
    // Hands the frame to the recording that wants_frames; a frame that finds the queue full ends
    // the recording instead.
    void record(grabline::Frame&& frame);
    // Sets how many frames may wait for the writer from then on; the frames already waiting stay,
    // and a length below them applies once the writer has taken the queue down to it.
    // Callable from any thread, also once the recording thread is gone (it then does nothing).
    std::function<void(std::size_t)> queue_frames_setter() const;

    struct Shared;

private:
    RecordingThread() = default;
    void end_behind();

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<void> finisher_;
    SharedStore store_;
    // The recording the frame thread feeds: its number (one per start) and its command.
    std::uint64_t generation_ = 0;
    std::uint64_t switch_number_ = 0;
    std::string requested_name_;
    bool wanted_ = false;
    std::thread thread_;
};

// The text that ends a recording whose frame found the queue full.
inline constexpr const char* kWriterFellBehind =
    "the writer fell behind: a frame found the recording queue full";

}  // namespace orvale
