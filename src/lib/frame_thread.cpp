#include "orvale_app/frame_thread.h"

#include <time.h>

#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "orvale/log.h"
#include "orvale_app/csv_save.h"
#include "orvale_app/fatal_exit.h"
#include "orvale_app/recording.h"
#include "orvale_app/version.h"

namespace orvale {

namespace {

const std::shared_ptr<spdlog::logger>& app_log() {
    static const auto logger = log::logger("orvale");
    return logger;
}

std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The thread's output files. The thread uses them under the mutex, so that a process that ends
// from another thread (a fatal error there, a stop signal) can make them whole first.
struct OutputFiles {
    OutputFiles(const FrameThreadArgs& args)
        : recorder(args.width, args.height, args.pixel_format),
          csv(args.csv_save_dir, kSourceRevision, std::cout) {}

    std::mutex mutex;
    FmfRecorder recorder;
    CsvSaveState csv;
    // Set when the process is ending: nothing is opened or written any more.
    bool finished = false;
};

// Finishes the recording (its frame count written) and the CSV file. A thread that holds the
// files for longer than kFinisherLockWait (a disk that stalls) leaves them as they are.
void finish_output_files(const std::weak_ptr<OutputFiles>& weak) {
    auto files = weak.lock();
    if (!files) return;
    // Polled with try_lock rather than a timed lock: the thread sanitizer does not see the
    // clock-based lock that a timed mutex uses, and would report the files' use as a race.
    const auto give_up = std::chrono::steady_clock::now() + kFinisherLockWait;
    std::unique_lock lock(files->mutex, std::try_to_lock);
    while (!lock.owns_lock()) {
        if (std::chrono::steady_clock::now() >= give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.try_lock();
    }
    files->finished = true;
    files->recorder.finish();
    files->csv.finish();
}

// Everything the thread keeps between messages.
class FrameThread {
public:
    FrameThread(FrameThreadArgs& args, image_tracker::PointTracker tracker)
        : args_(args),
          tracker_(std::move(tracker)),
          files_(std::make_shared<OutputFiles>(args)),
          files_finisher_(
              add_exit_finisher([weak = std::weak_ptr<OutputFiles>(files_)] { finish_output_files(weak); })),
          preview_drops_(app_log(), "preview frames (live view behind)") {}

    // Handles one message; an error ends the thread.
    AppResult<void> handle(msg::Msg message) {
        refresh_is_tracking();
        return std::visit([this](auto& m) { return on(m); }, message);
    }

private:
    // A busy store keeps the previous copy: the frame path never waits here.
    void refresh_is_tracking() {
        if (!store_) return;
        std::unique_lock lock(store_->mutex, std::try_to_lock);
        if (lock.owns_lock()) is_tracking_ = store_->tracker.value().is_tracking;
    }

    // A recording that cannot start or fails is logged and switched off in the state; the
    // program goes on.
    AppResult<void> on(msg::StartFMF& m) {
        std::lock_guard lock(files_->mutex);
        if (!files_->finished) files_->recorder.start(m.filename, &store_);
        return {};
    }

    AppResult<void> on(msg::StopFMF&) {
        std::lock_guard lock(files_->mutex);
        if (!files_->finished) files_->recorder.stop(&store_);
        return {};
    }

    AppResult<void> on(msg::SetIsSavingTracking& m) {
        std::lock_guard lock(files_->mutex);
        if (!files_->finished) files_->csv.set_is_saving(m.value);
        return {};
    }

    // CSV files that cannot be made or written stop the saving, not the program.
    void save_points(const grabline::Frame& frame, const std::vector<image_tracker::FoundPoint>& points) {
        Result<void, CsvSaveError> r;
        {
            std::lock_guard lock(files_->mutex);
            if (files_->finished || files_->csv.mode() == CsvSaveState::Mode::NotSaving) return;
            r = files_->csv.on_tracked_frame(frame, points, tracker_.config());
        }
        if (r) return;
        SPDLOG_LOGGER_ERROR(app_log(), "CSV saving stopped: {}", text_with_causes(r.error()));
        if (!store_) return;
        std::lock_guard lock(store_->mutex);
        store_->tracker.modify([](ServerState& s) { s.is_saving_tracking = false; });
    }

    AppResult<void> on(msg::SetExpConfig& m) {
        if (auto r = tracker_.set_config(std::move(m.config)); !r)
            return fail(from_tracker_error(std::move(r).error()));
        return {};
    }

    AppResult<void> on(msg::Store& m) {
        try {
            std::thread(delayed_tracking_thread_body, args_.ros_tracking_start_delay, m.store).detach();
        } catch (const std::system_error& e) {
            return fail(from_io_error(IoError::from_errno(e.code().value())));
        }
        store_ = std::move(m.store);
        return {};
    }

    AppResult<void> on(msg::ClearBackground&) {
        SPDLOG_LOGGER_DEBUG(app_log(), "clearing the background model");
        if (auto r = tracker_.clear_background(); !r) return fail(from_tracker_error(std::move(r).error()));
        return {};
    }

    AppResult<void> on(msg::NewFrame& m) {
        const grabline::DateTime received = grabline::DateTime::now_utc();
        const auto cpu_start = args_.observer ? thread_cpu_time() : std::chrono::nanoseconds(0);
        grabline::Frame& frame = m.frame;

        publish_frame_rate(frame);

        FirehoseFrame out;
        if (is_tracking_) {
            auto points = tracker_.process_frame(frame);
            if (!points) return fail(from_tracker_error(std::move(points).error()));
            save_points(frame, *points);
            out.found_points = std::move(*points);
            out.valid_display = tracker_.valid_region();
        }
        {
            std::lock_guard lock(files_->mutex);
            if (!files_->finished) files_->recorder.write(frame, &store_);
        }
        if (args_.observer) args_.observer->on_frame(frame, received, thread_cpu_time() - cpu_start);

        out.frame = std::move(frame);
        return send_to_live_view(std::move(out));
    }

    // A live view that is behind loses this preview only; tracking and recording have already
    // had the frame. A live view that is gone ends the thread.
    AppResult<void> send_to_live_view(FirehoseFrame&& out) {
        auto sent = args_.firehose_tx.try_send(std::move(out));
        if (sent) return {};
        auto& e = sent.error();
        if (e.kind == TrySendErrorKind::Full) {
            preview_drops_.count();
            return {};
        }
        return fail(Error::from_kind(app_kind::MpscTrySendFrameError{
            false, std::make_shared<const FirehoseFrame>(std::move(e.value))}));
    }

    void publish_frame_rate(const grabline::Frame& frame) {
        auto fps = fps_window_.on_frame(frame.frame_number, frame.host_timestamp);
        if (!fps || !store_) return;
        std::lock_guard lock(store_->mutex);
        store_->tracker.modify([&](ServerState& s) { s.measured_fps = static_cast<float>(*fps); });
    }

    FrameThreadArgs& args_;
    image_tracker::PointTracker tracker_;
    std::shared_ptr<OutputFiles> files_;
    std::shared_ptr<void> files_finisher_;
    SharedStore store_;
    bool is_tracking_ = false;
    FpsWindow fps_window_;
    DropCounter preview_drops_;
};

}  // namespace

std::optional<std::int64_t> nanos_between(const grabline::DateTime& a, const grabline::DateTime& b) {
    std::int64_t secs = 0, nanos = 0;
    if (__builtin_sub_overflow(b.unix_seconds, a.unix_seconds, &secs)) return std::nullopt;
    if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &nanos)) return std::nullopt;
    const std::int64_t frac =
        static_cast<std::int64_t>(b.nanoseconds) - static_cast<std::int64_t>(a.nanoseconds);
    if (__builtin_add_overflow(nanos, frac, &nanos)) return std::nullopt;
    return nanos;
}

std::optional<double> FpsWindow::on_frame(std::uint64_t frame_number,
                                          const grabline::DateTime& host_timestamp) {
    if (!start_) {
        start_.emplace(frame_number, host_timestamp);
        return std::nullopt;
    }
    const std::uint64_t n = frame_number - start_->first;
    if (n < kLength) return std::nullopt;
    const auto d = nanos_between(start_->second, host_timestamp);
    start_.emplace(frame_number, host_timestamp);
    // A clock that stepped back gives no rate rather than a negative or infinite one.
    if (!d || *d <= 0) return std::nullopt;
    return static_cast<double>(n) / static_cast<double>(*d) * 1e9;
}

Error frame_process_thread(FrameThreadArgs args) {
    const std::string version_display = version().to_string();
    auto tracker =
        image_tracker::PointTracker::create(args.camera_name, args.width, args.height, args.tracking_config,
                                            args.cam_args_tx, version_display, args.ros_starter);
    if (!tracker) return from_tracker_error(std::move(tracker).error());
    // The tracker holds the camera-command sender it needs; this copy would keep the channel
    // open after the tracker has gone.
    args.cam_args_tx.reset();
    if (args.start_barrier) args.start_barrier->arrive_and_wait();

    FrameThread thread(args, std::move(*tracker));
    for (;;) {
        std::optional<msg::Msg> m = args.msg_rx.recv();
        if (!m) return Error::from_kind(RecvError{});
        if (auto r = thread.handle(std::move(*m)); !r) return std::move(r).error();
    }
}

bool follows_from_peer_end(const Error& e) {
    if (e.is<RecvError>()) return true;
    const auto* refused = e.kind_if<app_kind::MpscTrySendFrameError>();
    return refused && !refused->full;
}

void frame_thread_body(FrameThreadArgs args) {
    try {
        Error e = frame_process_thread(std::move(args));
        // A Msg channel without senders, or a live view that is gone, means that another part of
        // the program has ended; its report names the cause.
        if (follows_from_peer_end(e)) report_fatal_after_peer_and_exit(e);
        report_fatal_and_exit(e);
    } catch (const std::exception& ex) {
        report_fatal_and_exit(Error::from_str(std::string("frame_process_thread: ") + ex.what()));
    }
}

void delayed_tracking_thread_body(std::uint64_t delay_seconds, SharedStore store) {
    // sleep_for takes a signed count: a delay beyond what the clock can reach would wrap to a
    // time in the past and switch tracking on at once. Such a delay means "never".
    const auto max_seconds =
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max())
                .count()) -
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    if (delay_seconds >= max_seconds) {
        SPDLOG_LOGGER_DEBUG(app_log(),
                            "tracking start delay of {} s is beyond any reachable time: tracking is "
                            "not switched on",
                            delay_seconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(static_cast<std::int64_t>(delay_seconds)));
    std::lock_guard lock(store->mutex);
    store->tracker.modify([](ServerState& s) { s.is_tracking = true; });
}

}  // namespace orvale
