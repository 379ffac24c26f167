#include "grabline_dc1394/module.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "dc1394/binding.h"
#include "grabline/image_buffers.h"
#include "orvale/channel.h"
#include "orvale/log.h"
#include "orvale/thread_end.h"
#include "orvale/unique_fd.h"
#include "select/select.h"

namespace grabline_dc1394 {

namespace {

using grabline::AcquisitionMode;
using grabline::AutoMode;
using grabline::Error;
using grabline::Frame;
using grabline::FrameROI;
using grabline::PixelFormat;
using grabline::Result;
using grabline::TriggerMode;
using grabline::TriggerSelector;
using orvale::fail;

constexpr std::uint32_t num_dma_buffers = 20;

// How long a blocking frame wait sleeps on the capture descriptor before it looks at the capture
// again (a stop, or a restart with a new descriptor, is seen within this time).
constexpr std::uint32_t blocking_wait_slice_ms = 100;

constexpr const char* second_stream_text =
    "another frame stream of this camera receives its wake-ups; poll one stream per camera";

const std::shared_ptr<spdlog::logger>& log() { return orvale::log::target<"grabline_dc1394">(); }

// Every failure of the binding reaches callers as a Msg carrying the binding error's printed form.
Error wrap(const dc1394::Error& e) { return Error::from_string("dc1394 error " + e.to_debug_text()); }

// A result of the binding as one of this back-end.
template <class T>
Result<T> wrapped(dc1394::Result<T>&& r) {
    if (!r) return fail(wrap(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

Error msg(std::string text) { return Error::from_string(std::move(text)); }

// The 8-bit Bayer layout of a colour filter; any filter but RGGB, GBRG and GRBG is BGGR.
PixelFormat raw8_format(dc1394::ColorFilter filter) {
    return grabline::bayer8(dc1394::bayer_pattern(filter).value_or(grabline::BayerPattern::BGGR));
}

// What a colour coding's frames hold: MONO8 bytes, an 8-bit Bayer mosaic whose pattern is the
// camera's colour filter, or MONO16 samples whose byte order only a captured frame tells.
enum class Layout { Mono8, Bayer8, Mono16 };

// The colour codings this back-end reads, with their layouts. Both directions read these rows:
// a coding's pixel format, and the coding that gives a pixel format.
struct CodingRow {
    dc1394::ColorCoding coding;
    Layout layout;
    bool settable;  // whether set_pixel_format chooses this coding
};
constexpr std::array<CodingRow, 3> coding_rows{{
    {dc1394::COLOR_CODING_MONO8, Layout::Mono8, true},
    {dc1394::COLOR_CODING_RAW8, Layout::Bayer8, true},
    {dc1394::COLOR_CODING_MONO16, Layout::Mono16, false},
}};

// The layout of a pixel format, when a coding can give it.
std::optional<Layout> layout_of(const grabline::PixelFormatInfo& info) {
    if (info.kind == grabline::PixelFormatKind::MONO8) return Layout::Mono8;
    if (info.kind == grabline::PixelFormatKind::MONO16) return Layout::Mono16;
    if (info.bayer && info.bits_per_sample == 8) return Layout::Bayer8;
    return std::nullopt;
}

// The layout of a colour coding. MONO16 needs the byte order, which only a captured frame tells.
Result<PixelFormat> coding_to_pixel_format(dc1394::ColorCoding coding, dc1394::ColorFilter filter,
                                           std::optional<grabline::Endianness> mono16_order) {
    const auto row = std::ranges::find(coding_rows, coding, &CodingRow::coding);
    if (row != coding_rows.end()) {
        switch (row->layout) {
            case Layout::Mono8:
                return PixelFormat::mono8();
            case Layout::Bayer8:
                return raw8_format(filter);
            case Layout::Mono16:
                if (mono16_order) return PixelFormat::mono16(*mono16_order);
                return fail(msg("cannot determine endian-ness without acquiring frame for MONO16"));
        }
    }
    return fail(msg("unimplemented conversion for " + dc1394::color_coding_name(coding)));
}

// The coding to set for a pixel format: MONO8 is MONO8; an 8-bit Bayer layout is RAW8 on a
// camera whose filter has that pattern.
Result<dc1394::ColorCoding> pixel_format_to_coding(PixelFormat format, dc1394::ColorFilter filter) {
    const grabline::PixelFormatInfo& info = grabline::info(format);
    const std::optional<Layout> layout = layout_of(info);
    const auto row = std::ranges::find_if(
        coding_rows, [&](const CodingRow& r) { return r.settable && r.layout == layout; });
    if (row == coding_rows.end()) return fail(msg("not yet implemented"));
    if (info.bayer && dc1394::color_filter(*info.bayer) != filter)
        return fail(msg("unexpected filter " + dc1394::color_filter_name(filter)));
    return row->coding;
}

// Cameras released in list order, whatever the container would do.
struct CameraList {
    std::vector<dc1394::Dc1394Camera> cameras;
    CameraList() = default;
    CameraList(CameraList&&) = default;
    ~CameraList() {
        for (auto& c : cameras) dc1394::Dc1394Camera gone(std::move(c));
    }
};

// The back-end's shared record. Members are released in reverse order: the cameras, in list
// order, before the context they came from.
struct ModuleState {
    dc1394::Dc1394Context context;
    CameraList cameras;
};

Result<std::string> format_camera_name(const dc1394::Dc1394Camera& camera) {
    std::string vendor = ORVALE_TRY(wrapped(camera.vendor()));
    return vendor + "-" + std::to_string(camera.guid());
}

// One request to wait for the next ready frame, and the task to wake then.
struct WakeRequest {
    orvale::Waker waker;
};

// Waits, once per request, until the capture descriptor is readable and wakes the requesting
// task. It touches nothing of the camera but the descriptor number, and ends when its channel
// closes or its stop descriptor becomes readable; the capture stays open until it has ended.
void fd_waiter_thread(orvale::Receiver<WakeRequest> rx, int fd, int stop_fd) {
    for (;;) {
        std::optional<WakeRequest> request = rx.recv();
        if (!request) return;
        auto r = orvale::select::wait_readable_notify_or_stop(fd, stop_fd, request->waker);
        if (r && *r == orvale::select::WaitEnd::Stopped) return;
        if (!r) {
            // The task must not sleep for ever: wake it, and its next poll meets the failure
            // itself when it checks the descriptor.
            SPDLOG_LOGGER_ERROR(log(), "waiting on capture descriptor {} failed: {}", fd,
                                r.error().to_debug_text());
            request->waker.wake();
        }
    }
}

// The descriptor-waiter thread of one capture: the sending end of its wake channel, the
// thread, and the descriptor through which a stop interrupts its wait.
class FdWaiter {
public:
    // Starts the thread for the capture descriptor `fd`; IoError when the system refuses.
    static Result<std::unique_ptr<FdWaiter>> start(int fd) {
        orvale::UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stop_fd.is_valid()) return fail(Error::from_errno(errno));
        auto [tx, rx] = orvale::make_unbounded_channel<WakeRequest>();
        std::thread thread;
        try {
            thread = std::thread(orvale::ending_on_exception(
                "descriptor waiter", [rx = std::move(rx), fd, stop = stop_fd.get()]() mutable {
                    fd_waiter_thread(std::move(rx), fd, stop);
                }));
        } catch (const std::system_error& e) {
            return fail(Error::from_errno(e.code().value()));
        }
        // Named so that it can be told apart in ps, gdb and the tests.
        pthread_setname_np(thread.native_handle(), "dc1394-waiter");
        return std::unique_ptr<FdWaiter>(new FdWaiter(std::move(tx), std::move(thread), std::move(stop_fd)));
    }

    FdWaiter(const FdWaiter&) = delete;
    FdWaiter& operator=(const FdWaiter&) = delete;
    // Interrupts the wait and joins the thread, so that the capture descriptor can be closed
    // (and its number reused) with no thread left waiting on it.
    ~FdWaiter() {
        std::uint64_t one = 1;
        while (::write(stop_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        tx_.reset();
        thread_.join();
    }

    bool request(const orvale::Waker& waker) { return static_cast<bool>(tx_.try_send(WakeRequest{waker})); }

private:
    FdWaiter(orvale::Sender<WakeRequest> tx, std::thread thread, orvale::UniqueFd stop_fd)
        : tx_(std::move(tx)), thread_(std::move(thread)), stop_fd_(std::move(stop_fd)) {}

    orvale::Sender<WakeRequest> tx_;
    std::thread thread_;
    orvale::UniqueFd stop_fd_;
};

// Per opened camera; shared by the camera object and its frame streams. The capture's state is
// guarded by `capture_mutex`, since a stream taken with next_blocking takes frames on a thread of
// its own while the camera object starts and stops acquisition on another.
struct CameraState {
    std::shared_ptr<ModuleState> module;
    std::size_t camera_index = 0;
    std::mutex capture_mutex;
    std::uint64_t frame_counter = 0;
    // Present once the descriptor waiter of the current capture has been started.
    std::unique_ptr<FdWaiter> waiter;
    bool capture_started = false;
    // Whether a DMA capture is set up (and so must be stopped before another set-up).
    bool capture_set_up = false;
    // The stream that receives this camera's wake-ups, and the waker it gave last: a new
    // acquisition start wakes it, so that a task that was waiting when the capture stopped
    // polls the new capture.
    const void* wake_owner = nullptr;
    std::optional<orvale::Waker> armed_waker;
    // A buffer that libdc1394 refused to take back; reported by the next frame request, since
    // the capture runs dry once every buffer is lost this way.
    std::optional<Error> pending_error;

    CameraState(std::shared_ptr<ModuleState> m, std::size_t index)
        : module(std::move(m)), camera_index(index) {}
    CameraState(const CameraState&) = delete;
    CameraState& operator=(const CameraState&) = delete;

    ~CameraState() {
        if (capture_started) {
            auto r = stop_capture();
            if (!r)
                SPDLOG_LOGGER_WARN(log(), "Error while stopping camera in drop(): {}", r.error().to_text());
        }
        // Joined before the camera (and with it the capture descriptor) is released.
        waiter.reset();
        module.reset();
    }

    dc1394::Dc1394Camera& camera() const { return module->cameras.cameras[camera_index]; }

    Result<void> start_capture() {
        std::lock_guard lock(capture_mutex);
        auto& cam = camera();
        dc1394::VideoMode mode = ORVALE_TRY(wrapped(cam.video_mode()));
        ORVALE_TRY(wrapped(cam.capture_setup(num_dma_buffers)));
        capture_set_up = true;
        if (auto on = cam.set_transmission(dc1394::ON); !on) {
            // Undo the set-up so that a later start is not refused as "capture is running".
            if (auto undo = cam.capture_stop(); !undo) {
                SPDLOG_LOGGER_WARN(log(), "could not undo capture set-up: {}", undo.error().to_debug_text());
            } else {
                capture_set_up = false;
            }
            return fail(wrap(on.error()));
        }
        SPDLOG_LOGGER_INFO(log(), "      started capture (mode: {})", dc1394::video_mode_name(mode));
        capture_started = true;
        if (armed_waker) armed_waker->wake();
        return {};
    }

    // Stops transmission, then the DMA capture if one is set up, so that a later start can set
    // it up again. A camera that is not acquiring only has transmission switched off.
    Result<void> stop_capture() {
        std::lock_guard lock(capture_mutex);
        auto& cam = camera();
        ORVALE_TRY(wrapped(cam.set_transmission(dc1394::OFF)));
        if (capture_set_up) {
            // The waiter watches this capture's descriptor, which the capture stop closes: it
            // is interrupted and joined first. After a later start the next poll starts a
            // waiter for the new descriptor.
            waiter.reset();
            ORVALE_TRY(wrapped(cam.capture_stop()));
            capture_set_up = false;
        }
        SPDLOG_LOGGER_INFO(log(), "      stopped capture");
        capture_started = false;
        pending_error.reset();
        return {};
    }

    Result<Frame> next_frame(std::optional<std::uint32_t> timeout_ms) {
        std::lock_guard lock(capture_mutex);
        if (!capture_started) return fail(msg("acquisition not started"));
        if (pending_error) {
            Error e = std::move(*pending_error);
            pending_error.reset();
            return fail(std::move(e));
        }
        auto& cam = camera();
        if (timeout_ms) {
            auto ready = orvale::select::wait_readable_timeout(cam.capture_fileno(), *timeout_ms);
            if (!ready) {
                if (ready.error().is_timeout()) return fail(Error(grabline::Timeout{}));
                return fail(Error::from_errno(ready.error().errnum));
            }
        }
        auto dequeued = ORVALE_TRY(wrapped(cam.capture_dequeue(dc1394::CAPTURE_POLICY_WAIT)));
        grabline::DateTime host_timestamp = grabline::DateTime::now_local();

        // A frame for which the pool has no storage within its limit is dropped here, before it
        // is copied: the consumers that hold the pool's storage lose the frames after theirs,
        // and this thread takes no fresh memory. It had its number, so the gap shows.
        std::optional<grabline::ImageData> storage =
            grabline::ImageBufferPool::process_default().try_take(dequeued.total_bytes());
        if (!storage) {
            ++frame_counter;
            if (auto released = dequeued.release(); !released) pending_error = wrap(released.error());
            return fail(Error(grabline::FrameStorageFull{}));
        }
        Frame frame;
        frame.image_data = std::move(*storage);
        frame.image_data.assign(dequeued.image(), dequeued.image() + dequeued.total_bytes());
        frame.frame_number = frame_counter;
        auto [x, y] = dequeued.position();
        auto [w, h] = dequeued.size();
        frame.roi = FrameROI{x, y, w, h};
        frame.stride = dequeued.stride();
        frame.host_timestamp = host_timestamp;
        auto format = frame_pixel_format(dequeued);
        if (format) {
            frame.pixel_format = *format;
            ++frame_counter;
        }
        // The buffer goes back at once, whether or not the frame could be read.
        if (auto released = dequeued.release(); !released) pending_error = wrap(released.error());
        if (!format) return fail(std::move(format).error());
        return frame;
    }

    static Result<PixelFormat> frame_pixel_format(const dc1394::DequeuedFrame& f) {
        bool forced = ORVALE_TRY(wrapped(dc1394::force_raw8()));
        if (forced) return raw8_format(f.color_filter());
        return coding_to_pixel_format(
            f.color_coding(), f.color_filter(),
            f.little_endian() ? grabline::Endianness::Little : grabline::Endianness::Big);
    }

    // Sleeps until the capture descriptor is readable or `timeout_ms` has passed, without holding
    // the capture. What it finds is not reported: the next next_frame looks again and reports a
    // failure itself.
    void wait_for_frame(std::uint32_t timeout_ms) {
        int fd = -1;
        {
            std::lock_guard lock(capture_mutex);
            if (!capture_started) return;
            fd = camera().capture_fileno();
        }
        (void)orvale::select::wait_readable_timeout(fd, timeout_ms);
    }

    // Sends one wake request to the descriptor waiter, starting it first when there is none.
    Result<void> request_wake(const orvale::Waker& waker) {
        armed_waker = waker;
        if (!waiter) waiter = ORVALE_TRY(FdWaiter::start(camera().capture_fileno()));
        if (!waiter->request(waker)) return fail(msg("tx send error"));
        return {};
    }
};

class IidcFrameStream final : public grabline::FrameStream {
public:
    IidcFrameStream(std::shared_ptr<CameraState> state, std::optional<std::uint64_t> limit)
        : state_(std::move(state)), limit_(limit) {}
    IidcFrameStream(const IidcFrameStream&) = delete;
    IidcFrameStream& operator=(const IidcFrameStream&) = delete;
    ~IidcFrameStream() override {
        if (state_->wake_owner == this) {
            state_->wake_owner = nullptr;
            state_->armed_waker.reset();
        }
    }

    grabline::Poll poll(const orvale::Waker& waker) override {
        if (auto taken = take_ready()) return std::move(*taken);
        // One stream of a camera receives its wake-ups; a second one would wait for ever.
        if (state_->wake_owner && state_->wake_owner != this) return msg(second_stream_text);
        state_->wake_owner = this;
        if (auto r = state_->request_wake(waker); !r) return std::move(r).error();
        return grabline::NotReady{};
    }

    // Waits on the capture descriptor on the calling thread: no descriptor-waiter thread and no
    // wake-up hop between threads per frame.
    grabline::Poll next_blocking() override {
        for (;;) {
            if (auto taken = take_ready()) return std::move(*taken);
            state_->wait_for_frame(blocking_wait_slice_ms);
        }
    }

private:
    // The next frame, the stream's end or an error; none while no frame is ready.
    std::optional<grabline::Poll> take_ready() {
        if (limit_ && delivered_ >= *limit_) return grabline::Poll(grabline::StreamEnd{});
        auto frame = state_->next_frame(0);
        if (frame) {
            ++delivered_;
            return grabline::Poll(std::move(frame).value());
        }
        if (!frame.error().is<grabline::Timeout>()) return grabline::Poll(std::move(frame).error());
        return std::nullopt;
    }

    std::shared_ptr<CameraState> state_;
    std::optional<std::uint64_t> limit_;
    std::uint64_t delivered_ = 0;
};

// The texts that describe a camera, held for `Info`: grabline::CameraInfo, or grabline::Camera,
// which describes itself the same way.
template <class Info>
class Described : public Info {
public:
    Described(std::string name, std::string serial, std::string model, std::string vendor)
        : name_(std::move(name)),
          serial_(std::move(serial)),
          model_(std::move(model)),
          vendor_(std::move(vendor)) {}
    const std::string& name() const override { return name_; }
    const std::string& serial() const override { return serial_; }
    const std::string& model() const override { return model_; }
    const std::string& vendor() const override { return vendor_; }

private:
    std::string name_, serial_, model_, vendor_;
};

using IidcCameraInfo = Described<grabline::CameraInfo>;

class IidcCamera final : public Described<grabline::Camera> {
public:
    IidcCamera(std::shared_ptr<CameraState> state, std::string name, std::string serial, std::string model,
               std::string vendor)
        : Described(std::move(name), std::move(serial), std::move(model), std::move(vendor)),
          state_(std::move(state)) {}

    Result<std::pair<std::uint32_t, std::uint32_t>> max_image_size() const override {
        return wrapped(cam().max_image_size());
    }

    Result<FrameROI> roi() const override {
        auto [w, h] = ORVALE_TRY(wrapped(cam().image_size()));
        auto [x, y] = ORVALE_TRY(wrapped(cam().image_position()));
        return FrameROI{x, y, w, h};
    }

    Result<void> set_roi(const FrameROI& roi) override {
        return wrapped(cam().set_roi(roi.xmin, roi.ymin, roi.width, roi.height));
    }

    Result<PixelFormat> pixel_format() const override {
        dc1394::ColorCoding coding = ORVALE_TRY(wrapped(cam().color_coding()));
        dc1394::ColorFilter filter = ORVALE_TRY(wrapped(cam().color_filter()));
        return coding_to_pixel_format(coding, filter, std::nullopt);
    }

    Result<std::vector<PixelFormat>> possible_pixel_formats() const override {
        auto codings = ORVALE_TRY(wrapped(cam().color_codings()));
        dc1394::ColorFilter filter = ORVALE_TRY(wrapped(cam().color_filter()));
        std::vector<PixelFormat> out;
        for (auto coding : codings)
            out.push_back(ORVALE_TRY(coding_to_pixel_format(coding, filter, std::nullopt)));
        return out;
    }

    Result<void> set_pixel_format(PixelFormat format) override {
        dc1394::ColorFilter filter = ORVALE_TRY(wrapped(cam().color_filter()));
        dc1394::ColorCoding coding = ORVALE_TRY(pixel_format_to_coding(format, filter));
        return wrapped(cam().set_color_coding(coding));
    }

    Result<double> exposure_time() const override {
        return wrapped(cam().feature_value(dc1394::FEATURE_SHUTTER));
    }
    Result<std::pair<double, double>> exposure_time_range() const override {
        return wrapped(cam().feature_boundaries(dc1394::FEATURE_SHUTTER));
    }
    Result<void> set_exposure_time(double value) override {
        return wrapped(cam().set_feature_value(dc1394::FEATURE_SHUTTER, value));
    }
    Result<AutoMode> exposure_auto() const override {
        return wrapped(cam().feature_mode(dc1394::FEATURE_SHUTTER));
    }
    Result<void> set_exposure_auto(AutoMode mode) override {
        return wrapped(cam().set_feature_mode(dc1394::FEATURE_SHUTTER, mode));
    }
    Result<double> gain() const override { return wrapped(cam().feature_value(dc1394::FEATURE_GAIN)); }
    Result<std::pair<double, double>> gain_range() const override {
        return wrapped(cam().feature_boundaries(dc1394::FEATURE_GAIN));
    }
    Result<void> set_gain(double value) override {
        return wrapped(cam().set_feature_value(dc1394::FEATURE_GAIN, value));
    }
    Result<AutoMode> gain_auto() const override { return wrapped(cam().feature_mode(dc1394::FEATURE_GAIN)); }
    Result<void> set_gain_auto(AutoMode mode) override {
        return wrapped(cam().set_feature_mode(dc1394::FEATURE_GAIN, mode));
    }
    Result<TriggerMode> trigger_mode() const override {
        dc1394::Switch power = ORVALE_TRY(wrapped(cam().trigger_power()));
        return power == dc1394::ON ? TriggerMode::On : TriggerMode::Off;
    }
    Result<void> set_trigger_mode(TriggerMode mode) override { return wrapped(cam().set_trigger_mode(mode)); }
    Result<TriggerSelector> trigger_selector() const override { return wrapped(cam().trigger_selector()); }
    Result<void> set_trigger_selector(TriggerSelector selector) override {
        return wrapped(cam().set_trigger_selector(selector));
    }
    Result<AcquisitionMode> acquisition_mode() const override { return AcquisitionMode::Continuous; }
    Result<void> set_acquisition_mode(AcquisitionMode mode) override {
        if (mode == AcquisitionMode::Continuous) return {};
        return fail(msg("unsupported acquisition mode: " + std::string(grabline::to_debug_text(mode))));
    }

    Result<void> acquisition_start() override { return state_->start_capture(); }
    Result<void> acquisition_stop() override { return state_->stop_capture(); }
    Result<Frame> next_frame(std::optional<std::uint32_t> timeout_ms) override {
        return state_->next_frame(timeout_ms);
    }
    Result<std::unique_ptr<grabline::FrameStream>> frames() override {
        return std::unique_ptr<grabline::FrameStream>(
            std::make_unique<IidcFrameStream>(state_, std::nullopt));
    }
    Result<std::unique_ptr<grabline::FrameStream>> frames_limited(std::uint64_t n) override {
        return std::unique_ptr<grabline::FrameStream>(std::make_unique<IidcFrameStream>(state_, n));
    }

private:
    dc1394::Dc1394Camera& cam() const { return state_->camera(); }

    std::shared_ptr<CameraState> state_;
};

class IidcModule final : public grabline::CameraModule {
public:
    explicit IidcModule(std::shared_ptr<ModuleState> state) : state_(std::move(state)) {}

    std::string_view name() const override { return "dc1394"; }

    Result<std::vector<std::unique_ptr<grabline::CameraInfo>>> camera_infos() override {
        std::vector<std::unique_ptr<grabline::CameraInfo>> out;
        for (const auto& cam : state_->cameras.cameras) {
            std::string name = ORVALE_TRY(format_camera_name(cam));
            std::string model = ORVALE_TRY(wrapped(cam.model()));
            std::string vendor = ORVALE_TRY(wrapped(cam.vendor()));
            out.push_back(std::make_unique<IidcCameraInfo>(std::move(name), std::to_string(cam.guid()),
                                                           std::move(model), std::move(vendor)));
        }
        return out;
    }

    Result<std::unique_ptr<grabline::Camera>> open_camera(std::string_view name) override {
        const auto& cameras = state_->cameras.cameras;
        std::optional<std::size_t> found;
        // Every camera is compared; when several carry the name, the last one is taken.
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            std::string candidate = ORVALE_TRY(format_camera_name(cameras[i]));
            if (candidate == name) found = i;
        }
        if (!found) {
            return fail(wrap(dc1394::Error::from_string("no camera found with name " + std::string(name))));
        }
        const auto& cam = cameras[*found];
        std::string cam_name = ORVALE_TRY(format_camera_name(cam));
        std::string model = ORVALE_TRY(wrapped(cam.model()));
        std::string vendor = ORVALE_TRY(wrapped(cam.vendor()));
        auto state = std::make_shared<CameraState>(state_, *found);
        return std::unique_ptr<grabline::Camera>(
            std::make_unique<IidcCamera>(std::move(state), std::move(cam_name), std::to_string(cam.guid()),
                                         std::move(model), std::move(vendor)));
    }

private:
    std::shared_ptr<ModuleState> state_;
};

}  // namespace

Result<std::unique_ptr<grabline::CameraModule>> create_module() {
    // Declared in the order that makes a failure release, in turn, the camera being prepared,
    // the cameras already prepared (in list order), the enumeration list and the context.
    auto context = ORVALE_TRY(wrapped(dc1394::Dc1394Context::create()));
    std::optional<dc1394::Dc1394CameraList> list(ORVALE_TRY(wrapped(context.camera_enumerate())));
    CameraList cameras;
    auto ids = list->ids();
    SPDLOG_LOGGER_INFO(log(), "{} cameras found", ids.size());
    for (const auto& id : ids) {
        SPDLOG_LOGGER_INFO(log(), "  {}", dc1394::camera_id_text(id.unit, id.guid));
        auto camera = ORVALE_TRY(wrapped(dc1394::Dc1394Camera::create(context, id.guid)));
        ORVALE_TRY(wrapped(camera.set_video_mode(dc1394::VIDEO_MODE_FORMAT7_0)));
        auto [w, h] = ORVALE_TRY(wrapped(camera.max_image_size()));
        ORVALE_TRY(wrapped(camera.set_roi(0, 0, w, h)));
        cameras.cameras.push_back(std::move(camera));
    }
    list.reset();
    auto state = std::make_shared<ModuleState>(ModuleState{std::move(context), std::move(cameras)});
    return std::unique_ptr<grabline::CameraModule>(std::make_unique<IidcModule>(std::move(state)));
}

}  // namespace grabline_dc1394
