#include "orvale_app/frame_thread.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "grabline/image_buffers.h"
#include "orvale/log.h"
#include "orvale/overloaded.h"
#include "orvale_app/app_log.h"
#include "orvale_app/csv_save.h"
#include "orvale_app/drop_counter.h"
#include "orvale_app/fatal_exit.h"
#include "orvale_app/fatal_task_end.h"
#include "orvale_app/frame_storage.h"
#include "orvale_app/rate_follower.h"
#include "orvale_app/start_thread.h"
#include "orvale_app/version.h"
#include "recording_thread.h"

namespace orvale {

namespace {

// At most this many frames wait for the live view: half of the storage kept beside the
// recording queue. A live view that lags then costs its own frames only, and the rest of that
// storage stays for the camera's frames on their way to tracking and recording. A page draws a
// few tens of frames a second, so a deeper queue would only show it older frames.
constexpr std::size_t kLiveViewWaitingFrames = kPoolHeadroomFrames / 2;

std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The CSV file, written on the frame thread under its mutex. A process that ends from another
// thread (a fatal error there, a stop signal) makes it whole first: once `finishing` is set the
// frame thread takes the mutex no more, so the finisher gets it after one frame's rows at most.
struct CsvOutput {
    explicit CsvOutput(const FrameThreadArgs& args) : csv(args.csv_save_dir, kSourceRevision, std::cout) {}

    std::mutex mutex;
    CsvSaveState csv;
    bool finished = false;  // nothing is opened or written any more
    std::atomic<bool> finishing{false};

    void finish() {
        finishing.store(true, std::memory_order_release);
        auto lock = lock_for_finisher(mutex);
        if (!lock.owns_lock()) return;
        finished = true;
        csv.finish();
    }
};

// Everything the thread keeps between messages.
class FrameThread {
public:
    FrameThread(FrameThreadArgs& args, image_tracker::PointTracker tracker, std::shared_ptr<CsvOutput> csv,
                std::unique_ptr<RecordingThread> recording, Sender<double> rates_tx)
        : args_(args),
          tracker_(std::move(tracker)),
          csv_(std::move(csv)),
          csv_finisher_(add_exit_finisher([weak = std::weak_ptr<CsvOutput>(csv_)] {
              if (auto csv = weak.lock()) csv->finish();
          })),
          recording_(std::move(recording)),
          rates_tx_(std::move(rates_tx)),
          preview_overflow_(app_log(), "preview frames (live view behind)"),
          preview_no_storage_(app_log(), "preview frames (frame storage all in use)") {}

    // Handles one message; an error ends the thread.
    AppResult<void> handle(msg::Msg message) {
        refresh_is_tracking();
        return std::visit(Overloaded{[this](msg::StartFMF& m) { return start_recording(m); },
                                     [this](msg::StopFMF& m) { return stop_recording(m); },
                                     [this](msg::SetIsSavingTracking& m) { return set_csv_saving(m); },
                                     [this](msg::SetExpConfig& m) { return set_tracking_config(m); },
                                     [this](msg::Store& m) { return use_store(m); },
                                     [this](msg::ClearBackground& m) { return clear_background(m); },
                                     [this](msg::NewFrame& m) { return process_frame(m); }},
                          message);
    }

private:
    // A busy store keeps the previous copy: the frame path never waits here.
    void refresh_is_tracking() {
        if (!store_) return;
        store_->try_read([this](const ServerState& s) { is_tracking_ = s.is_tracking; });
    }

    // Recordings start and stop on the recording thread, in order with the frames before and
    // after them; one that cannot start or fails is logged and switched off there, and the
    // program goes on.
    AppResult<void> start_recording(msg::StartFMF& m) {
        recording_->start_recording(std::move(m.filename), m.switch_number);
        return {};
    }

    AppResult<void> stop_recording(msg::StopFMF&) {
        recording_->stop_recording();
        return {};
    }

    AppResult<void> set_csv_saving(msg::SetIsSavingTracking& m) {
        if (csv_->finishing.load(std::memory_order_acquire)) return {};
        std::lock_guard lock(csv_->mutex);
        if (!csv_->finished) csv_->csv.set_is_saving(m.value);
        csv_switch_number_ = m.switch_number;
        return {};
    }

    // CSV files that cannot be made or written stop the saving, not the program.
    void save_points(const grabline::Frame& frame, const std::vector<image_tracker::FoundPoint>& points) {
        Result<void, CsvSaveError> r;
        {
            if (csv_->finishing.load(std::memory_order_acquire)) return;
            std::lock_guard lock(csv_->mutex);
            if (csv_->finished || csv_->csv.mode() == CsvSaveState::Mode::NotSaving) return;
            r = csv_->csv.on_tracked_frame(frame, points, tracker_.config());
        }
        if (r) return;
        SPDLOG_LOGGER_ERROR(app_log(), "CSV saving stopped: {}", text_with_causes(r.error()));
        if (!store_) return;
        // A newer command to the switch, still on its way here, decides instead.
        store_->modify([this](ServerState& s) {
            if (s.csv_switches == csv_switch_number_) s.is_saving_tracking = false;
        });
    }

    AppResult<void> set_tracking_config(msg::SetExpConfig& m) {
        if (auto r = tracker_.set_config(std::move(m.config)); !r)
            return fail(from_tracker_error(std::move(r).error()));
        return {};
    }

    AppResult<void> use_store(msg::Store& m) {
        ORVALE_TRY(spawn_detached([delay = args_.ros_tracking_start_delay,
                                   store = m.store] { delayed_tracking_thread_body(delay, store); },
                                  "tracking-delay"));
        store_ = std::move(m.store);
        recording_->use_store(store_);
        return {};
    }

    AppResult<void> clear_background(msg::ClearBackground&) {
        SPDLOG_LOGGER_DEBUG(app_log(), "clearing the background model");
        if (auto r = tracker_.clear_background(); !r) return fail(from_tracker_error(std::move(r).error()));
        return {};
    }

    AppResult<void> process_frame(msg::NewFrame& m) {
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
        if (args_.observer) args_.observer->on_frame(frame, received, thread_cpu_time() - cpu_start);

        if (recording_->wants_frames()) {
            // The recording thread takes the frame and the live view a copy, both at once: the
            // live view never waits for the disk and sees the frames in camera order. A frame
            // that finds the recording queue full is lost to the recording only, which ends
            // there (the recording thread says so when it reaches the next frame).
            std::optional<grabline::Frame> copy;
            if (live_view_due()) copy = live_view_copy(frame);
            recording_->record(std::move(frame));
            if (!copy) return {};
            out.frame = std::move(*copy);
        } else {
            if (!live_view_has_room()) return {};
            out.frame = std::move(frame);
        }
        return send_to_live_view(std::move(out));
    }

    // Whether the live view may be offered one more frame: while fewer than
    // kLiveViewWaitingFrames wait for it. A frame it has no room for is dropped and counted as
    // one it was too far behind for.
    bool live_view_has_room() {
        if (args_.firehose_tx.size() < kLiveViewWaitingFrames) return true;
        preview_overflow_.drop();
        return false;
    }

    // Whether the live view is offered a copy of this recorded frame: the first one, and then
    // one whose interval has passed since the last offer.
    bool live_view_due() {
        const auto now = std::chrono::steady_clock::now();
        if (last_live_view_offer_ && now - *last_live_view_offer_ < args_.live_view_interval_while_recording)
            return false;
        last_live_view_offer_ = now;
        return true;
    }

    // A copy of a recorded frame for the live view, its image storage from the pool, which
    // keeps it warm; every other field is copied by Frame's own copy, with the image set aside
    // meanwhile. None when the live view has no room for it, or when the pool's storage is all
    // in use: the live view loses the frame (counted), and the recording has it.
    std::optional<grabline::Frame> live_view_copy(grabline::Frame& frame) {
        if (!live_view_has_room()) return std::nullopt;
        std::optional<grabline::ImageData> storage =
            grabline::ImageBufferPool::process_default().try_take(frame.image_data.size());
        if (!storage) {
            preview_no_storage_.count();
            return std::nullopt;
        }
        grabline::ImageData image = std::move(frame.image_data);
        grabline::Frame copy = frame;
        frame.image_data = std::move(image);
        copy.image_data = std::move(*storage);
        copy.image_data.assign(frame.image_data.begin(), frame.image_data.end());
        return copy;
    }

    // A live view that is behind loses this preview only; tracking and recording have already
    // had the frame. A live view that is gone ends the thread.
    AppResult<void> send_to_live_view(FirehoseFrame&& out) {
        auto sent = args_.firehose_tx.try_send(std::move(out));
        if (preview_overflow_.settle(sent) != DiscardNew::Outcome::Closed) return {};
        return fail(Error::from_kind(app_kind::MpscTrySendFrameError{
            false, std::make_shared<const FirehoseFrame>(std::move(sent.error().value))}));
    }

    // A busy store keeps the rate for the next frame: the frame path never waits here. Each
    // measurement goes to the thread that keeps the recording queue at the camera's rate too; one
    // that finds it busy making storage is left out (the next one follows).
    void publish_frame_rate(const grabline::Frame& frame) {
        if (auto fps = fps_window_.on_frame(frame.frame_number, frame.host_timestamp)) {
            unpublished_fps_ = fps;
            (void)rates_tx_.try_send(*fps);
        }
        if (!unpublished_fps_ || !store_) return;
        const auto rate = static_cast<float>(*unpublished_fps_);
        if (store_->try_modify([rate](ServerState& s) { s.measured_fps = rate; })) unpublished_fps_.reset();
    }

    FrameThreadArgs& args_;
    image_tracker::PointTracker tracker_;
    std::shared_ptr<CsvOutput> csv_;
    std::shared_ptr<void> csv_finisher_;
    // Declared after the files: joined before they are released.
    std::unique_ptr<RecordingThread> recording_;
    // The frame-rate measurements, to the thread that follows them with the queue's length.
    Sender<double> rates_tx_;
    SharedStore store_;
    // The CSV switch command that the saving in force belongs to.
    std::uint64_t csv_switch_number_ = 0;
    bool is_tracking_ = false;
    FpsWindow fps_window_;
    std::optional<double> unpublished_fps_;
    // Frames the live view had no room for.
    DiscardNew preview_overflow_;
    // Recorded frames whose copy for the live view found the pool's storage all in use.
    DropCounter preview_no_storage_;
    // When the live view was last offered a copy of a recorded frame.
    std::optional<std::chrono::steady_clock::time_point> last_live_view_offer_;
};

}  // namespace

std::optional<double> FpsWindow::on_frame(std::uint64_t frame_number,
                                          const grabline::DateTime& host_timestamp) {
    if (!start_) {
        start_.emplace(frame_number, host_timestamp);
        return std::nullopt;
    }
    const std::uint64_t n = frame_number - start_->first;
    if (n < kLength) return std::nullopt;
    const auto d = grabline::nanos_between(start_->second, host_timestamp);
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
    // The frame storage is made before the start barrier lets the camera's frames come: the
    // thread that takes them never waits for fresh memory, from the first frame on. It is planned
    // once the ROS side runs, so that the room it sees left beside a limit is what the running
    // program has.
    const std::uint64_t frame_bytes =
        args.frame_bytes
            ? args.frame_bytes
            : grabline::info(args.pixel_format).row_bytes(args.width) * std::uint64_t{args.height};
    const MemoryRoom room = read_memory_room();
    const FrameStoragePlan storage =
        make_frame_storage(plan_frame_storage(frame_bytes, args.frames_per_second, room));
    if (args.start_barrier) args.start_barrier->arrive_and_wait();

    auto csv = std::make_shared<CsvOutput>(args);
    auto recording = RecordingThread::start({.width = args.width,
                                             .height = args.height,
                                             .pixel_format = args.pixel_format,
                                             .queue_frames = storage.recording_queue_frames,
                                             .observer = args.observer});
    if (!recording) return std::move(recording).error();
    // A few measurements may wait: each comes 100 frames after the one before.
    auto [rates_tx, rates_rx] = make_channel<double>(4);
    if (auto follower =
            start_rate_follower(storage, room, std::move(rates_rx), (*recording)->queue_frames_setter());
        !follower)
        return std::move(follower).error();
    FrameThread thread(args, std::move(*tracker), std::move(csv), std::move(*recording), std::move(rates_tx));
    for (;;) {
        std::optional<msg::Msg> m = args.msg_rx.recv();
        if (!m) return Error::from_kind(RecvError{});
        if (auto r = thread.handle(std::move(*m)); !r) {
            if (args.before_tracker_ends) args.before_tracker_ends(r.error());
            return std::move(r).error();
        }
    }
}

bool follows_from_peer_end(const Error& e) {
    if (e.is<RecvError>()) return true;
    const auto* refused = e.kind_if<app_kind::MpscTrySendFrameError>();
    return refused && !refused->full;
}

void frame_thread_body(FrameThreadArgs args) {
    try {
        // The thread's own failure is reported while the tracker still runs, so that the cause
        // comes before the notes its end sets off, and the open files are finished before the
        // thread lets go of them (frames still queued for the recording are left out, as on a
        // stop signal); the process ends once the thread has let go.
        bool reported = false;
        args.before_tracker_ends = [&reported](const Error& e) {
            if (follows_from_peer_end(e) || !claim_process_end()) return;
            log_fatal_report(e);
            run_exit_finishers();
            reported = true;
        };
        Error e = frame_process_thread(std::move(args));
        if (reported) end_process_with_report({});
        // A Msg channel without senders, or a live view that is gone, means that another part of
        // the program has ended; its report names the cause.
        if (follows_from_peer_end(e)) report_fatal_after_peer_and_exit(e);
        report_fatal_and_exit(e);
    } catch (...) {
        report_escaped_exception_and_exit("frame_process_thread");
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
    store->modify([](ServerState& s) { s.is_tracking = true; });
}

}  // namespace orvale
