#include "recording_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "orvale/log.h"
#include "orvale/overloaded.h"
#include "orvale_app/app_log.h"
#include "orvale_app/fatal_exit.h"
#include "orvale_app/recording.h"
#include "orvale_app/start_thread.h"

namespace orvale {

namespace {

// What the frame thread hands the recording thread, in camera order. Each start begins a new
// recording, numbered by the frame thread (its generation); stops and frames name the recording
// they belong to.
namespace rec {
struct Start {
    std::string filename;
    std::uint64_t generation = 0;
    std::uint64_t switch_number = 0;
};
struct Stop {
    std::uint64_t generation = 0;
};
struct UseStore {
    SharedStore store;
};
struct Frame {
    grabline::Frame frame;
    std::uint64_t generation = 0;
};
using Item = std::variant<Start, Stop, UseStore, Frame>;
}  // namespace rec

// The items waiting for the recording thread. Starts, stops and the store always find room (a
// few bytes each, and few: each comes from a command); frames find room while fewer than the
// capacity wait. Nothing here waits for the writer but the writer itself. The capacity follows
// the camera's rate, set from another thread; a lower one keeps the frames already queued.
class RecordingQueue {
public:
    explicit RecordingQueue(std::size_t frame_capacity)
        : capacity_(frame_capacity), target_(frame_capacity) {}

    void push(rec::Item item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    // False, with `frame` left as it was, when the queue holds its capacity of frames.
    bool try_push(rec::Frame& frame) {
        {
            std::lock_guard lock(mutex_);
            if (frames_ >= capacity_) return false;
            items_.emplace_back(std::move(frame));
            ++frames_;
        }
        ready_.notify_one();
        return true;
    }

    // A capacity below the frames queued now takes effect once the writer has taken the queue
    // below it, so that the next frame finds room; until then the one before holds, so that those
    // frames and the ones after them still find the room (and the storage) they had.
    void set_capacity(std::size_t frame_capacity) {
        std::lock_guard lock(mutex_);
        target_ = frame_capacity;
        if (frame_capacity > capacity_ || frames_ < frame_capacity) capacity_ = frame_capacity;
    }

    // The next item; none once the queue is closed and empty. A frame counts as taken until the
    // writer calls settle_taken.
    std::optional<rec::Item> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        rec::Item item = std::move(items_.front());
        items_.pop_front();
        if (std::holds_alternative<rec::Frame>(item)) {
            --frames_;
            ++taken_;
        }
        if (frames_ < target_) capacity_ = target_;
        return item;
    }

    // The writer is done with the frame it took: it goes to the file, or to no file.
    void settle_taken() {
        std::lock_guard lock(mutex_);
        if (taken_ > 0) --taken_;
    }

    // The frames taken and not yet settled.
    std::size_t taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // Empties the queue; returns how many frames it held. Their storage is released after the
    // lock.
    std::size_t discard() {
        std::deque<rec::Item> dropped;
        std::size_t frames = 0;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(items_);
            frames = frames_;
            frames_ = 0;
            capacity_ = target_;
        }
        return frames;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<rec::Item> items_;
    std::size_t frames_ = 0;
    std::size_t taken_ = 0;
    std::size_t capacity_;  // the capacity in force
    std::size_t target_;    // the capacity last set, in force once frames_ is below it
    bool closed_ = false;
};

// Shows the end of a recording that failed, unless a newer recording command has changed the
// switch since: that command's own outcome will follow.
void publish_end(const SharedStore& store, std::uint64_t switch_number) {
    if (!store) return;
    store->modify([&](ServerState& st) {
        if (st.recording_switches != switch_number) return;
        st.is_recording = false;
        st.recording_filename.reset();
    });
}

}  // namespace

// What the frame thread, the recording thread and the exit finisher share.
struct RecordingThread::Shared {
    explicit Shared(const Settings& s)
        : queue(s.queue_frames), recorder(s.width, s.height, s.pixel_format), observer(s.observer) {}

    RecordingQueue queue;

    // The open file. The writer holds the mutex while it puts one frame into the file, and waits
    // for the disk only after letting it go; once `finishing` is set (the process is ending) it
    // takes it no more, so the finisher gets it after one write into the page cache at most.
    std::mutex file_mutex;
    FmfRecorder recorder;
    std::uint64_t file_generation = 0;
    std::uint64_t file_switch_number = 0;
    bool finished = false;  // nothing is opened or written any more
    std::atomic<bool> finishing{false};

    // The file each start opened, for the frame thread's report of a recording that fell behind.
    std::mutex opened_mutex;
    std::uint64_t opened_generation = 0;
    std::string opened_name;

    // The last recording that the writer ended for a failure, and the last one the frame thread
    // ended because its frame found the queue full.
    std::atomic<std::uint64_t> failed_generation{0};
    std::atomic<std::uint64_t> behind_generation{0};

    std::shared_ptr<FrameObserver> observer;
    SharedStore store;  // the writer's copy

    void run() {
        const Overloaded handle{
            [this](rec::Start& s) { start_recording(s); }, [this](rec::Stop& s) { stop_recording(s); },
            [this](rec::UseStore& s) { use_store(s); }, [this](rec::Frame& f) { write_frame(f); }};
        while (std::optional<rec::Item> item = queue.pop()) std::visit(handle, *item);
    }

    void use_store(rec::UseStore& s) { store = std::move(s.store); }

    void start_recording(rec::Start& s) {
        std::optional<std::string> opened;
        {
            std::lock_guard lock(file_mutex);
            if (finished || finishing.load(std::memory_order_acquire)) return;
            const bool started = recorder.start(s.filename);
            file_generation = s.generation;
            file_switch_number = s.switch_number;
            if (started) opened = recorder.filename();
        }
        if (!opened) {
            failed_generation.store(s.generation, std::memory_order_release);
            publish_end(store, s.switch_number);
            return;
        }
        {
            std::lock_guard lock(opened_mutex);
            opened_generation = s.generation;
            opened_name = *opened;
        }
        if (!store) return;
        // A recording that the frame thread has already ended shows as ended.
        store->modify([&](ServerState& st) {
            if (st.recording_switches != s.switch_number ||
                behind_generation.load(std::memory_order_acquire) >= s.generation)
                return;
            st.is_recording = true;
            st.recording_filename = std::move(*opened);
        });
    }

    void stop_recording(rec::Stop& s) {
        std::lock_guard lock(file_mutex);
        if (finished || file_generation != s.generation) return;
        recorder.stop();
    }

    // The frame stays counted as taken until it is settled under the file's lock; once the
    // process is ending it is not settled, and the finisher counts it among the frames left out.
    void write_frame(rec::Frame& f) {
        if (observer) observer->on_taken(f.frame);
        if (finishing.load(std::memory_order_acquire)) return;
        bool written = true;
        {
            std::lock_guard lock(file_mutex);
            if (finished || finishing.load(std::memory_order_acquire)) return;
            queue.settle_taken();
            if (file_generation != f.generation || !recorder.is_open()) return;
            written = recorder.write(f.frame);
        }
        if (written) {
            if (observer) observer->on_recorded(f.frame);
            // Only this thread drops the writer, and the finisher leaves it, so it is still there.
            recorder.write_back();
            return;
        }
        failed_generation.store(f.generation, std::memory_order_release);
        publish_end(store, file_switch_number);
    }

    // The process is ending: the writer lets the file go after the frame it is writing, the
    // frames still queued or taken and not yet written are left out, and the file is sealed (its
    // count names exactly the frames in it) without waiting for the disk. A writer stuck in one
    // write for longer than the finishers may wait leaves the file as the count timer last stored
    // it.
    void finish() {
        finishing.store(true, std::memory_order_release);
        const std::size_t discarded = queue.discard();
        auto lock = lock_for_finisher(file_mutex);
        if (!lock.owns_lock()) return;
        finished = true;
        const bool was_open = recorder.is_open();
        const std::string name = recorder.filename();
        recorder.finish();
        const std::uint64_t left = discarded + queue.taken();
        if (was_open && left > 0) {
            SPDLOG_LOGGER_WARN(app_log(),
                               "recording to {} finished without the {} frames still queued for it",
                               debug_quote(name), left);
        }
    }
};

AppResult<std::unique_ptr<RecordingThread>> RecordingThread::start(Settings settings) {
    std::unique_ptr<RecordingThread> t(new RecordingThread);
    t->shared_ = std::make_shared<Shared>(settings);
    t->thread_ = ORVALE_TRY(start_thread("fmf-writer", [shared = t->shared_] { shared->run(); }));
    t->finisher_ = add_exit_finisher([weak = std::weak_ptr<Shared>(t->shared_)] {
        if (auto shared = weak.lock()) shared->finish();
    });
    return t;
}

std::function<void(std::size_t)> RecordingThread::queue_frames_setter() const {
    return [weak = std::weak_ptr<Shared>(shared_)](std::size_t frames) {
        if (auto shared = weak.lock()) shared->queue.set_capacity(frames);
    };
}

RecordingThread::~RecordingThread() {
    if (!shared_) return;
    shared_->queue.close();
    if (!thread_.joinable()) return;
    // Once the finisher has sealed the file the process is ending, and the writer may be waiting
    // for a disk that stalls: it is left to the end of the process, with the state it shares.
    if (shared_->finishing.load(std::memory_order_acquire)) {
        thread_.detach();
        return;
    }
    thread_.join();
}

void RecordingThread::use_store(SharedStore store) {
    store_ = store;
    shared_->queue.push(rec::UseStore{std::move(store)});
}

void RecordingThread::start_recording(std::string filename, std::uint64_t switch_number) {
    ++generation_;
    switch_number_ = switch_number;
    requested_name_ = filename;
    wanted_ = true;
    shared_->queue.push(rec::Start{std::move(filename), generation_, switch_number});
}

void RecordingThread::stop_recording() {
    wanted_ = false;
    shared_->queue.push(rec::Stop{generation_});
}

bool RecordingThread::wants_frames() {
    if (wanted_ && shared_->failed_generation.load(std::memory_order_acquire) == generation_) wanted_ = false;
    return wanted_;
}

void RecordingThread::record(grabline::Frame&& frame) {
    rec::Frame item{std::move(frame), generation_};
    if (!shared_->queue.try_push(item)) end_behind();
}

// The frame found the queue full: the file would miss it, so the recording ends before it. The
// log and the page say so now; the writer finishes the file once the frames queued before this
// one are in it.
void RecordingThread::end_behind() {
    wanted_ = false;
    shared_->behind_generation.store(generation_, std::memory_order_release);
    std::string name = requested_name_;
    {
        std::lock_guard lock(shared_->opened_mutex);
        if (shared_->opened_generation == generation_) name = shared_->opened_name;
    }
    SPDLOG_LOGGER_ERROR(app_log(), "recording to {} stopped: {}", debug_quote(name), kWriterFellBehind);
    publish_end(store_, switch_number_);
    shared_->queue.push(rec::Stop{generation_});
}

}  // namespace orvale
