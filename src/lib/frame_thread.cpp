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
#include "orvale_app/app_log.h"
#include "orvale_app/csv_save.h"
#include "orvale_app/drop_counter.h"
#include "orvale_app/fatal_exit.h"
#include "orvale_app/fatal_task_end.h"
#include "orvale_app/frame_storage.h"
#include "orvale_app/recording.h"
#include "orvale_app/start_thread.h"
#include "orvale_app/version.h"

namespace orvale {

namespace {

std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The thread's output files, each under a mutex of its own: the recording is written on the
// recording thread, the CSV file on the frame thread. A process that ends from another thread (a
// fatal error there, a stop signal) makes them whole first.
struct OutputFiles {
    OutputFiles(const FrameThreadArgs& args)
        : recorder(args.width, args.height, args.pixel_format),
          csv(args.csv_save_dir, kSourceRevision, std::cout) {}

    std::mutex recorder_mutex;
    FmfRecorder recorder;
    // Set when the process is ending: nothing is opened or written any more.
    bool recorder_finished = false;

    std::mutex csv_mutex;
    CsvSaveState csv;
    bool csv_finished = false;
};

// Finishes the recording (its frame count written) and the CSV file. A thread that holds a file
// for longer than kFinisherLockWait (a disk that stalls) leaves that file as it is.
void finish_output_files(const std::weak_ptr<OutputFiles>& weak) {
    auto files = weak.lock();
    if (!files) return;
    // Polled with try_lock rather than a timed lock: the thread sanitizer does not see the
    // clock-based lock that a timed mutex uses, and would report the files' use as a race.
    const auto give_up = std::chrono::steady_clock::now() + kFinisherLockWait;
    const auto lock_before_give_up = [&](std::mutex& m) {
        std::unique_lock lock(m, std::try_to_lock);
        while (!lock.owns_lock() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            lock.try_lock();
        }
        return lock;
    };
    if (auto lock = lock_before_give_up(files->recorder_mutex); lock.owns_lock()) {
        files->recorder_finished = true;
        files->recorder.finish();
    }
    if (auto lock = lock_before_give_up(files->csv_mutex); lock.owns_lock()) {
        files->csv_finished = true;
        files->csv.finish();
    }
}

namespace rec {
struct Start {
    std::string filename;
    std::uint64_t switch_number = 0;
};
struct Stop {};
struct UseStore {
    SharedStore store;
};
// A frame to write; `record` is false for one handed over after a frame that found the queue
// full, which ends the recording instead.
struct Frame {
    grabline::Frame frame;
    bool record = true;
};
using Item = std::variant<Start, Stop, UseStore, Frame>;
}  // namespace rec

// The recording thread: opens, writes and closes the FMF files in the order the frame thread
// hands it starts, stops and frames, so that the file writes run beside tracking and the live
// view never waits for the disk. While a recording is open, and until every item handed to it
// has been taken, the frame thread hands it every frame.
class RecordingThread {
public:
    // Starts the thread; an error when the system refuses one.
    // `open` tells others whether a recording is open.
    // `queue_frames`: how many frames the queue holds (FrameStoragePlan).
    static AppResult<std::unique_ptr<RecordingThread>> start(const FrameThreadArgs& args,
                                                             std::size_t queue_frames,
                                                             std::shared_ptr<OutputFiles> files,
                                                             std::shared_ptr<std::atomic<bool>> open) {
        auto [tx, rx] = make_channel<rec::Item>(queue_frames);
        std::unique_ptr<RecordingThread> t(
            new RecordingThread(std::move(tx), std::move(files), args.observer, std::move(open)));
        t->thread_ = ORVALE_TRY(
            start_thread("fmf-writer", [self = t.get(), rx = std::move(rx)]() mutable { self->run(rx); }));
        return t;
    }

    RecordingThread(const RecordingThread&) = delete;
    RecordingThread& operator=(const RecordingThread&) = delete;
    // Lets the thread finish what it was handed, then joins it.
    ~RecordingThread() {
        tx_.reset();
        if (thread_.joinable()) thread_.join();
    }

    // Whether frames must go through this thread: a recording is open, or something handed to
    // it has not gone through yet.
    bool takes_frames() const {
        return open_->load(std::memory_order_acquire) || in_flight_.load(std::memory_order_acquire) > 0;
    }

    // Start, stop and the store wait for room. Called on the frame thread only.
    void send(rec::Item item) {
        in_flight_.fetch_add(1, std::memory_order_acq_rel);
        if (tx_.send(std::move(item))) {
            ++sent_;
        } else {
            in_flight_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    // A frame does not wait: false (the frame dropped) when the queue is full. The open
    // recording then ends once the items queued before this frame are through: it would miss
    // this frame. Called on the frame thread only.
    bool try_send(rec::Frame frame) {
        in_flight_.fetch_add(1, std::memory_order_acq_rel);
        if (overflow_.settle(tx_.try_send(rec::Item(std::move(frame)))) == DiscardNew::Outcome::Taken) {
            ++sent_;
            return true;
        }
        in_flight_.fetch_sub(1, std::memory_order_acq_rel);
        std::uint64_t none = kNoRefusal;
        refused_after_.compare_exchange_strong(none, sent_, std::memory_order_acq_rel);
        return false;
    }

private:
    RecordingThread(Sender<rec::Item> tx, std::shared_ptr<OutputFiles> files,
                    std::shared_ptr<FrameObserver> observer, std::shared_ptr<std::atomic<bool>> open)
        : open_(std::move(open)),
          tx_(std::move(tx)),
          overflow_(app_log(), "frames to record (recording queue full)"),
          files_(std::move(files)),
          observer_(std::move(observer)) {}

    void run(Receiver<rec::Item>& rx) {
        for (;;) {
            std::optional<rec::Item> item = rx.recv();
            if (!item) return;
            std::visit([this](auto& i) { on(i); }, *item);
            ++received_;
            if (received_ >= refused_after_.load(std::memory_order_acquire)) {
                refused_after_.store(kNoRefusal, std::memory_order_release);
                fail_recording();
            }
            in_flight_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    // The frame thread dropped a frame for want of room in the queue: the file would miss it, so
    // the recording ends before it.
    void fail_recording() {
        bool failed = false;
        {
            std::lock_guard lock(files_->recorder_mutex);
            if (!files_->recorder_finished)
                failed =
                    files_->recorder.fail("the writer fell behind: a frame found the recording queue full");
            open_->store(files_->recorder.is_open(), std::memory_order_release);
        }
        if (failed) publish_end();
    }

    void on(rec::Start& s) {
        bool started = false;
        std::string filename;
        {
            std::lock_guard lock(files_->recorder_mutex);
            if (files_->recorder_finished) return;
            started = files_->recorder.start(s.filename);
            filename = files_->recorder.filename();
            open_->store(started, std::memory_order_release);
        }
        switch_number_ = s.switch_number;
        if (started) {
            publish([&](ServerState& st) {
                st.is_recording = true;
                st.recording_filename = std::move(filename);
            });
        } else {
            publish_end();
        }
    }

    void on(rec::Stop&) {
        std::lock_guard lock(files_->recorder_mutex);
        if (!files_->recorder_finished) files_->recorder.stop();
        open_->store(false, std::memory_order_release);
    }

    void on(rec::UseStore& s) { store_ = std::move(s.store); }

    void on(rec::Frame& f) {
        if (!f.record) {
            // Handed over after a frame that found the queue full (a refusal that came while an
            // earlier one was still on its way here).
            fail_recording();
            return;
        }
        bool written = true;
        {
            std::lock_guard lock(files_->recorder_mutex);
            if (!files_->recorder_finished && files_->recorder.is_open()) {
                written = files_->recorder.write(f.frame);
                if (written && observer_) observer_->on_recorded(f.frame);
            }
            open_->store(files_->recorder.is_open(), std::memory_order_release);
        }
        if (!written) publish_end();
    }

    // Shows the outcome of the recording that the last start began, unless a newer recording
    // command has changed the switch since: that command's own outcome will follow.
    template <class Edit>
    void publish(Edit&& edit) {
        if (!store_) return;
        store_->modify([&](ServerState& st) {
            if (st.recording_switches == switch_number_) edit(st);
        });
    }

    // The recording ended for a failure: the switch goes off.
    void publish_end() {
        publish([](ServerState& st) {
            st.is_recording = false;
            st.recording_filename.reset();
        });
    }

    // Whether a recording is open.
    std::shared_ptr<std::atomic<bool>> open_;
    Sender<rec::Item> tx_;
    // Frames that found the queue full; starts, stops and the store wait for room instead.
    DiscardNew overflow_;
    std::shared_ptr<OutputFiles> files_;
    std::shared_ptr<FrameObserver> observer_;
    SharedStore store_;
    // The recording command that the open (or last) recording belongs to.
    std::uint64_t switch_number_ = 0;
    std::atomic<std::size_t> in_flight_{0};
    // Items handed over (frame thread) and taken (recording thread); the count of items handed
    // over before a frame found the queue full, kNoRefusal when none did.
    static constexpr std::uint64_t kNoRefusal = ~std::uint64_t{0};
    std::uint64_t sent_ = 0;
    std::uint64_t received_ = 0;
    std::atomic<std::uint64_t> refused_after_{kNoRefusal};
    std::thread thread_;
};

// Everything the thread keeps between messages.
class FrameThread {
public:
    FrameThread(FrameThreadArgs& args, image_tracker::PointTracker tracker,
                std::shared_ptr<OutputFiles> files, std::unique_ptr<RecordingThread> recording)
        : args_(args),
          tracker_(std::move(tracker)),
          files_(std::move(files)),
          files_finisher_(
              add_exit_finisher([weak = std::weak_ptr<OutputFiles>(files_)] { finish_output_files(weak); })),
          recording_(std::move(recording)),
          preview_overflow_(app_log(), "preview frames (live view behind)") {}

    // Handles one message; an error ends the thread.
    AppResult<void> handle(msg::Msg message) {
        refresh_is_tracking();
        return std::visit([this](auto& m) { return on(m); }, message);
    }

private:
    // A busy store keeps the previous copy: the frame path never waits here.
    void refresh_is_tracking() {
        if (!store_) return;
        store_->try_read([this](const ServerState& s) { is_tracking_ = s.is_tracking; });
    }

    // A recording that cannot start or fails is logged and switched off in the state; the
    // program goes on.
    // Recordings start and stop on the recording thread, in order with the frames before and
    // after them.
    AppResult<void> on(msg::StartFMF& m) {
        frames_refused_ = false;
        recording_->send(rec::Start{std::move(m.filename), m.switch_number});
        return {};
    }

    AppResult<void> on(msg::StopFMF&) {
        recording_->send(rec::Stop{});
        return {};
    }

    AppResult<void> on(msg::SetIsSavingTracking& m) {
        std::lock_guard lock(files_->csv_mutex);
        if (!files_->csv_finished) files_->csv.set_is_saving(m.value);
        csv_switch_number_ = m.switch_number;
        return {};
    }

    // CSV files that cannot be made or written stop the saving, not the program.
    void save_points(const grabline::Frame& frame, const std::vector<image_tracker::FoundPoint>& points) {
        Result<void, CsvSaveError> r;
        {
            std::lock_guard lock(files_->csv_mutex);
            if (files_->csv_finished || files_->csv.mode() == CsvSaveState::Mode::NotSaving) return;
            r = files_->csv.on_tracked_frame(frame, points, tracker_.config());
        }
        if (r) return;
        SPDLOG_LOGGER_ERROR(app_log(), "CSV saving stopped: {}", text_with_causes(r.error()));
        if (!store_) return;
        // A newer command to the switch, still on its way here, decides instead.
        store_->modify([this](ServerState& s) {
            if (s.csv_switches == csv_switch_number_) s.is_saving_tracking = false;
        });
    }

    AppResult<void> on(msg::SetExpConfig& m) {
        if (auto r = tracker_.set_config(std::move(m.config)); !r)
            return fail(from_tracker_error(std::move(r).error()));
        return {};
    }

    AppResult<void> on(msg::Store& m) {
        ORVALE_TRY(spawn_detached([delay = args_.ros_tracking_start_delay,
                                   store = m.store] { delayed_tracking_thread_body(delay, store); },
                                  "tracking-delay"));
        store_ = std::move(m.store);
        recording_->send(rec::UseStore{store_});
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
        if (args_.observer) args_.observer->on_frame(frame, received, thread_cpu_time() - cpu_start);

        if (recording_->takes_frames()) {
            // The recording thread takes the frame and the live view a copy, both at once: the
            // live view never waits for the disk and sees the frames in camera order. A frame
            // that finds the recording queue full is lost to the recording only, which ends
            // there (the recording thread says so when it reaches the next frame).
            const bool offer = live_view_due();
            if (offer) out.frame = copy_in_pooled_storage(frame);
            if (!recording_->try_send(rec::Frame{std::move(frame), !frames_refused_})) frames_refused_ = true;
            if (!offer) return {};
        } else {
            out.frame = std::move(frame);
        }
        return send_to_live_view(std::move(out));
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

    // A copy of the frame whose image storage comes from the pool, which keeps it warm. Every
    // other field is copied by Frame's own copy, with the image set aside meanwhile.
    static grabline::Frame copy_in_pooled_storage(grabline::Frame& frame) {
        grabline::ImageData image = std::move(frame.image_data);
        grabline::Frame copy = frame;
        frame.image_data = std::move(image);
        copy.image_data = grabline::ImageBufferPool::process_default().take(frame.image_data.size());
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

    void publish_frame_rate(const grabline::Frame& frame) {
        auto fps = fps_window_.on_frame(frame.frame_number, frame.host_timestamp);
        if (!fps || !store_) return;
        store_->modify([&](ServerState& s) { s.measured_fps = static_cast<float>(*fps); });
    }

    FrameThreadArgs& args_;
    image_tracker::PointTracker tracker_;
    std::shared_ptr<OutputFiles> files_;
    std::shared_ptr<void> files_finisher_;
    // Declared after the files: joined before they are released.
    std::unique_ptr<RecordingThread> recording_;
    // Set when a frame found the recording queue full, until the next start.
    bool frames_refused_ = false;
    SharedStore store_;
    // The CSV switch command that the saving in force belongs to.
    std::uint64_t csv_switch_number_ = 0;
    bool is_tracking_ = false;
    FpsWindow fps_window_;
    // Frames the live view had no room for.
    DiscardNew preview_overflow_;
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
    const FrameStoragePlan storage =
        make_frame_storage(plan_frame_storage(frame_bytes, args.frames_per_second, read_memory_room()));
    if (args.start_barrier) args.start_barrier->arrive_and_wait();

    auto files = std::make_shared<OutputFiles>(args);
    auto recording = RecordingThread::start(args, storage.recording_queue_frames, files,
                                            std::make_shared<std::atomic<bool>>(false));
    if (!recording) return std::move(recording).error();
    FrameThread thread(args, std::move(*tracker), std::move(files), std::move(*recording));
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
