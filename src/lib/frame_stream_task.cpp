#include "orvale_app/frame_stream_task.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "orvale/log.h"
#include "orvale_app/app_log.h"
#include "orvale_app/drop_counter.h"
#include "orvale_app/fatal_exit.h"
#include "orvale_app/fatal_task_end.h"
#include "orvale_app/start_thread.h"

namespace orvale {

namespace {

std::string camera_report(const grabline::Error& e) {
    std::string text = "grablineerr: " + e.kind_debug_text();
    for (const AnyError* c = e.cause(); c; c = c->cause()) text += ": " + c->to_text();
    return text + "\n";
}

[[noreturn]] void camera_fatal(const grabline::Error& e) {
    const std::string text = camera_report(e);
    end_process_with_report([&] { std::fwrite(text.data(), 1, text.size(), stderr); });
}

// Hands a frame to the frame thread without waiting. A full channel drops it: the camera keeps
// running and the frame thread catches up with later frames. A thread that is gone is fatal.
void forward_frame(MsgSender& msg_tx, grabline::Frame&& frame, DiscardNew& overflow) {
    if (overflow.settle(msg_tx.try_send_frame(std::move(frame))) != DiscardNew::Outcome::Closed) return;
    // The frame thread ends only with a report of its own, which comes first.
    const std::string text = camera_report(grabline::Error::from_str(
        "could not send NewFrame without waiting: the frame-processing thread is gone"));
    end_process_after_peer([&] { std::fwrite(text.data(), 1, text.size(), stderr); });
}

}  // namespace

void forward_frame_stream(grabline::FrameStream& stream, MsgSender& msg_tx,
                          std::optional<grabline::Error> taken_before) {
    const auto& lg = app_log();
    DiscardNew overflow(lg, "camera frames (frame-processing thread behind)");
    // Frames the camera's thread had no pooled storage for: the frames already taken are all
    // still held, and it takes no fresh memory for more.
    DropCounter no_storage(lg, "camera frames (frame storage all in use)");
    for (;;) {
        grabline::Poll item =
            taken_before ? grabline::Poll(std::move(*taken_before)) : stream.next_blocking();
        taken_before.reset();
        if (std::holds_alternative<grabline::StreamEnd>(item)) return;
        if (auto* e = std::get_if<grabline::Error>(&item)) {
            if (e->is<grabline::FrameStorageFull>()) {
                no_storage.count();
                continue;
            }
            if (e->is<grabline::SingleFrameError>()) {
                SPDLOG_LOGGER_WARN(lg, "ignoring SingleFrameError");
                continue;
            }
            camera_fatal(*e);
        }
        auto* frame = std::get_if<grabline::Frame>(&item);
        if (!frame) continue;  // next_blocking never returns NotReady
        SPDLOG_LOGGER_TRACE(lg, "  got frame {}: {}x{}", frame->frame_number, frame->roi.width,
                            frame->roi.height);
        forward_frame(msg_tx, std::move(*frame), overflow);
    }
}

AppResult<void> start_frame_stream_thread(std::unique_ptr<grabline::FrameStream> stream, MsgSender msg_tx,
                                          std::optional<grabline::Error> taken_before) {
    return spawn_detached(
        [stream = std::move(stream), msg_tx = std::move(msg_tx),
         taken_before = std::move(taken_before)]() mutable {
            try {
                forward_frame_stream(*stream, msg_tx, std::move(taken_before));
            } catch (...) {
                report_escaped_exception_and_exit("frame stream");
            }
        },
        "frame-stream");
}

}  // namespace orvale
