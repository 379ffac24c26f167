#include "orvale_app/frame_stream_task.h"

#include <cstdio>

#include "orvale/log.h"
#include "orvale_app/app_error.h"
#include "orvale_app/drop_counter.h"
#include "orvale_app/fatal_exit.h"

namespace orvale {

namespace {

const std::shared_ptr<spdlog::logger>& app_log() {
    static const auto logger = log::logger("orvale");
    return logger;
}

// Frames forwarded in a row before the task lets the loop's other work run.
constexpr int kFramesPerTurn = 64;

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
void forward_frame(MsgSender& msg_tx, grabline::Frame&& frame, DropCounter& drops) {
    auto sent = msg_tx.try_send_frame(std::move(frame));
    if (sent) return;
    if (sent.error().kind == TrySendErrorKind::Full) {
        drops.count();
        return;
    }
    // The frame thread ends only with a report of its own, which comes first.
    const std::string text = camera_report(grabline::Error::from_str(
        "could not send NewFrame without waiting: the frame-processing thread is gone"));
    end_process_after_peer([&] { std::fwrite(text.data(), 1, text.size(), stderr); });
}

}  // namespace

asio::awaitable<grabline::Poll> next_stream_item(grabline::FrameStream& stream, WakeSignal& signal) {
    for (;;) {
        grabline::Poll p = stream.poll(signal.waker());
        if (!std::holds_alternative<grabline::NotReady>(p)) co_return p;
        co_await signal.wait();
    }
}

asio::awaitable<void> handle_frame_stream(std::unique_ptr<grabline::FrameStream> stream, MsgSender msg_tx) {
    const auto& lg = app_log();
    WakeSignal signal;
    DropCounter drops(lg, "camera frames (frame-processing thread behind)");
    auto executor = co_await asio::this_coro::executor;
    int in_a_row = 0;
    for (;;) {
        grabline::Poll item = co_await next_stream_item(*stream, signal);
        if (std::holds_alternative<grabline::StreamEnd>(item)) co_return;
        if (auto* e = std::get_if<grabline::Error>(&item)) {
            if (e->is<grabline::SingleFrameError>()) {
                SPDLOG_LOGGER_WARN(lg, "ignoring SingleFrameError");
                continue;
            }
            camera_fatal(*e);
        }
        auto& frame = std::get<grabline::Frame>(item);
        SPDLOG_LOGGER_TRACE(lg, "  got frame {}: {}x{}", frame.frame_number, frame.roi.width,
                            frame.roi.height);
        forward_frame(msg_tx, std::move(frame), drops);
        if (++in_a_row >= kFramesPerTurn) {
            in_a_row = 0;
            co_await asio::post(executor, asio::use_awaitable);
        }
    }
}

}  // namespace orvale
