#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "sim.h"

namespace sim {

namespace {
std::mutex held_mutex;
std::vector<orvale::UniqueFd> held_write_ends;
}  // namespace

// Only the latest few are held, so that long runs do not exhaust the descriptors.
constexpr std::size_t held_limit = 64;

void hold_write_end(orvale::UniqueFd fd) {
    std::lock_guard lock(held_mutex);
    held_write_ends.push_back(std::move(fd));
    if (held_write_ends.size() > held_limit) held_write_ends.erase(held_write_ends.begin());
}

void release_held_write_ends() {
    std::lock_guard lock(held_mutex);
    held_write_ends.clear();
}

Capture::~Capture() {
    if (quiet_close && write_fd.is_valid()) hold_write_end(std::move(write_fd));
}

State& state() {
    static State* instance = [] {
        auto* s = new State;
        EnvConfig config;
        read_env_config(config);
        s->log_text = config.call_log_text;
        s->rules = config.rules;
        if (!config.error.empty()) {
            std::fprintf(stderr, "orvale-sim: %s; no camera is simulated\n", config.error.c_str());
        } else {
            for (const auto& camera : config.cameras) add_device(*s, camera);
        }
        publish_state(*s);
        return s;
    }();
    return *instance;
}

namespace {

// A long run (the whole program at 30 frames a second) would otherwise grow
// the log without end; the oldest half is dropped, whole lines at a time.
constexpr size_t log_limit = 8u << 20;

void trim_log(State& s) {
    if (s.log.size() <= log_limit) return;
    const auto cut = s.log.find('\n', s.log.size() / 2);
    s.log.erase(0, cut == std::string::npos ? s.log.size() : cut + 1);
}

}  // namespace

void log_call(State& s, const std::string& line) {
    if (s.log_text) {
        s.log += line;
        s.log += '\n';
        trim_log(s);
    }
    auto name = line.substr(0, line.find(' '));
    ++s.counts[name];
}

void log_misuse(State& s, const std::string& text) {
    if (!s.log_text) return;
    s.log += "! ";
    s.log += text;
    s.log += '\n';
    trim_log(s);
}

std::optional<int> take_failure(State& s, const char* function) {
    std::optional<int> status;
    for (auto& rule : s.rules) {
        if (rule.function != function) continue;
        if (!rule.while_file.empty() && ::access(rule.while_file.c_str(), F_OK) != 0) continue;
        ++rule.seen;
        if (!status && (rule.nth == 0 || rule.seen == rule.nth)) status = rule.status;
    }
    return status;
}

void clear_bus(State& s, std::vector<std::unique_ptr<Producer>>& to_join) {
    for (auto& device : s.devices) stop_capture(s, *device, to_join);
    for (auto& [pub, handle] : s.handles) handle->device.reset();
    s.devices.clear();
}

int add_device(State& s, const sim_dc1394_camera& config) {
    for (const auto& device : s.devices) {
        if (device->config.guid == config.guid && device->config.unit == config.unit) return -1;
    }
    auto device = std::make_shared<Device>();
    device->config = config;
    device->vendor_null = config.vendor == nullptr;
    device->model_null = config.model == nullptr;
    if (config.vendor) device->vendor = config.vendor;
    if (config.model) device->model = config.model;
    device->config.vendor = nullptr;
    device->config.model = nullptr;
    device->config.num_color_codings = std::min<uint32_t>(config.num_color_codings, DC1394_COLOR_CODING_NUM);
    device->video_mode = static_cast<dc1394video_mode_t>(config.video_mode);
    device->coding = static_cast<dc1394color_coding_t>(config.color_coding);
    device->filter = static_cast<dc1394color_filter_t>(config.color_filter);
    device->little_endian = config.little_endian != 0;
    device->width = config.max_width;
    device->height = config.max_height;
    device->packet_size = 4096;
    device->transmission = config.transmission != 0;
    device->iso_speed = config.iso_speed;
    for (uint32_t i = 0; i < feature_count; ++i) {
        device->features[i] = sim_dc1394_feature{};
        device->features[i].id = DC1394_FEATURE_MIN + i;
    }
    for (uint32_t i = 0; i < std::min<uint32_t>(config.num_features, feature_count); ++i) {
        const auto& feature = config.features[i];
        if (feature.id >= DC1394_FEATURE_MIN && feature.id <= DC1394_FEATURE_MAX) {
            device->features[feature.id - DC1394_FEATURE_MIN] = feature;
        }
    }
    device->trigger = config.trigger;
    s.devices.push_back(std::move(device));
    return static_cast<int>(s.devices.size() - 1);
}

bool is_format7(dc1394video_mode_t mode) {
    return mode >= DC1394_VIDEO_MODE_FORMAT7_MIN && mode <= DC1394_VIDEO_MODE_FORMAT7_MAX;
}

bool fixed_mode_info(dc1394video_mode_t mode, ModeInfo& out) {
    struct Row {
        uint32_t width, height;
        dc1394color_coding_t coding;
    };
    static constexpr Row table[] = {
        {160, 120, DC1394_COLOR_CODING_YUV444},   {320, 240, DC1394_COLOR_CODING_YUV422},
        {640, 480, DC1394_COLOR_CODING_YUV411},   {640, 480, DC1394_COLOR_CODING_YUV422},
        {640, 480, DC1394_COLOR_CODING_RGB8},     {640, 480, DC1394_COLOR_CODING_MONO8},
        {640, 480, DC1394_COLOR_CODING_MONO16},   {800, 600, DC1394_COLOR_CODING_YUV422},
        {800, 600, DC1394_COLOR_CODING_RGB8},     {800, 600, DC1394_COLOR_CODING_MONO8},
        {1024, 768, DC1394_COLOR_CODING_YUV422},  {1024, 768, DC1394_COLOR_CODING_RGB8},
        {1024, 768, DC1394_COLOR_CODING_MONO8},   {800, 600, DC1394_COLOR_CODING_MONO16},
        {1024, 768, DC1394_COLOR_CODING_MONO16},  {1280, 960, DC1394_COLOR_CODING_YUV422},
        {1280, 960, DC1394_COLOR_CODING_RGB8},    {1280, 960, DC1394_COLOR_CODING_MONO8},
        {1600, 1200, DC1394_COLOR_CODING_YUV422}, {1600, 1200, DC1394_COLOR_CODING_RGB8},
        {1600, 1200, DC1394_COLOR_CODING_MONO8},  {1280, 960, DC1394_COLOR_CODING_MONO16},
        {1600, 1200, DC1394_COLOR_CODING_MONO16},
    };
    if (mode < DC1394_VIDEO_MODE_160x120_YUV444 || mode > DC1394_VIDEO_MODE_1600x1200_MONO16) return false;
    const auto& row = table[mode - DC1394_VIDEO_MODE_160x120_YUV444];
    out = ModeInfo{row.width, row.height, row.coding};
    return true;
}

uint32_t coding_bits(dc1394color_coding_t coding) {
    switch (coding) {
        case DC1394_COLOR_CODING_MONO8:
        case DC1394_COLOR_CODING_RAW8:
            return 8;
        case DC1394_COLOR_CODING_YUV411:
            return 12;
        case DC1394_COLOR_CODING_YUV422:
        case DC1394_COLOR_CODING_MONO16:
        case DC1394_COLOR_CODING_MONO16S:
        case DC1394_COLOR_CODING_RAW16:
            return 16;
        case DC1394_COLOR_CODING_YUV444:
        case DC1394_COLOR_CODING_RGB8:
            return 24;
        case DC1394_COLOR_CODING_RGB16:
        case DC1394_COLOR_CODING_RGB16S:
            return 48;
    }
    return 8;
}

namespace {

uint32_t data_depth(dc1394color_coding_t coding) {
    switch (coding) {
        case DC1394_COLOR_CODING_MONO16:
        case DC1394_COLOR_CODING_MONO16S:
        case DC1394_COLOR_CODING_RAW16:
        case DC1394_COLOR_CODING_RGB16:
        case DC1394_COLOR_CODING_RGB16S:
            return 16;
        default:
            return 8;
    }
}

uint64_t now_microseconds() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

}  // namespace

namespace {

// The image a new capture delivers: the device's Format_7 region and coding, or those of its
// fixed video mode; false for a fixed mode the simulation does not know.
bool take_capture_geometry(const Device& device, Capture& capture) {
    capture.video_mode = device.video_mode;
    if (is_format7(device.video_mode)) {
        capture.width = device.width;
        capture.height = device.height;
        capture.left = device.left;
        capture.top = device.top;
        capture.coding = device.coding;
        return true;
    }
    ModeInfo info;
    if (!fixed_mode_info(device.video_mode, info)) return false;
    capture.width = info.width;
    capture.height = info.height;
    capture.coding = info.coding;
    return true;
}

// Buffer `id` of a capture's ring, its frame record filled in as libdc1394 fills it.
std::unique_ptr<Buffer> make_buffer(Handle& handle, const Device& device, const Capture& capture, uint32_t id,
                                    uint32_t stride, uint64_t total_bytes, uint32_t packets) {
    auto buffer = std::make_unique<Buffer>();
    buffer->data.assign(total_bytes, 0);
    auto& f = buffer->frame;
    f.image = buffer->data.data();
    f.size[0] = capture.width;
    f.size[1] = capture.height;
    f.position[0] = capture.left;
    f.position[1] = capture.top;
    f.color_coding = capture.coding;
    f.color_filter = device.filter;
    f.yuv_byte_order = DC1394_BYTE_ORDER_UYVY;
    f.data_depth = data_depth(capture.coding);
    f.stride = stride;
    f.video_mode = capture.video_mode;
    f.total_bytes = total_bytes;
    f.image_bytes = capture.image_bytes;
    f.padding_bytes = static_cast<uint32_t>(total_bytes - capture.image_bytes);
    f.packet_size = capture.packet_size;
    f.packets_per_frame = packets;
    f.camera = &handle.pub;
    f.id = id;
    f.allocated_image_bytes = total_bytes;
    f.little_endian = device.little_endian ? DC1394_TRUE : DC1394_FALSE;
    f.data_in_padding = DC1394_FALSE;
    return buffer;
}

}  // namespace

dc1394error_t setup_capture(Handle& handle, uint32_t buffers) {
    auto& device = *handle.device;
    if (device.capture) return DC1394_CAPTURE_IS_RUNNING;
    if (buffers == 0) return DC1394_INVALID_ARGUMENT_VALUE;

    auto capture = std::make_shared<Capture>();
    capture->handle = &handle.pub;
    if (!take_capture_geometry(device, *capture)) return DC1394_INVALID_VIDEO_MODE;
    const uint32_t bits = coding_bits(capture->coding);
    const uint32_t stride = capture->width * bits / 8;
    capture->image_bytes = stride * capture->height;
    capture->packet_size = device.packet_size ? device.packet_size : 4096;
    // A frame travels in whole isochronous packets, so the buffer (and the
    // frame's total_bytes) is the image rounded up to a packet multiple, the
    // rest being padding, as libdc1394 reports it.
    const uint32_t packets = (capture->image_bytes + capture->packet_size - 1) / capture->packet_size;
    const uint64_t total_bytes = uint64_t{packets} * capture->packet_size;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return DC1394_FAILURE;
    capture->read_fd.reset(fds[0]);
    capture->write_fd.reset(fds[1]);
    capture->quiet_close = state().quiet_close;

    for (uint32_t id = 0; id < buffers; ++id)
        capture->buffers.push_back(make_buffer(handle, device, *capture, id, stride, total_bytes, packets));
    device.capture = capture;
    if (device.config.frame_rate > 0) {
        device.producer = std::make_unique<Producer>(handle.device, device.config.frame_rate);
    }
    return DC1394_SUCCESS;
}

void stop_capture(State& s, Device& device, std::vector<std::unique_ptr<Producer>>& to_join) {
    if (device.producer) to_join.push_back(std::move(device.producer));
    if (device.capture) {
        device.capture->stopped = true;
        device.capture.reset();
        s.frame_ready.notify_all();
    }
}

namespace {

// The next free buffer of the ring from the fill position, or none (the ring is full).
std::optional<uint32_t> free_buffer(const Capture& capture) {
    const auto count = static_cast<uint32_t>(capture.buffers.size());
    for (uint32_t step = 0; step < count; ++step) {
        const uint32_t id = (capture.next_fill + step) % count;
        if (capture.buffers[id]->use == Buffer::Use::Free) return id;
    }
    return std::nullopt;
}

// Hands a buffer whose image is in place to the dequeuing side.
void commit_buffer(State& s, Device& device, Capture& capture, uint32_t id) {
    auto& buffer = *capture.buffers[id];
    buffer.frame.color_filter = device.filter;
    buffer.frame.little_endian = device.little_endian ? DC1394_TRUE : DC1394_FALSE;
    buffer.frame.timestamp = now_microseconds();
    buffer.use = Buffer::Use::Filled;
    capture.filled.push_back(id);
    ++capture.delivered;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(capture.write_fd.get(), &byte, 1);
    s.frame_ready.notify_all();
}

}  // namespace

int store_frame(State& s, Device& device, const void* data, size_t size) {
    auto* capture = device.capture.get();
    if (!capture) return SIM_DC1394_CAPTURE_NOT_SET;
    if (!device.transmission) return SIM_DC1394_TRANSMISSION_OFF;
    if (size != capture->image_bytes) return SIM_DC1394_WRONG_FRAME_SIZE;

    const auto id = free_buffer(*capture);
    if (!id) {
        ++capture->dropped;
        return SIM_DC1394_FRAME_DROPPED;
    }
    if (size) std::memcpy(capture->buffers[*id]->data.data(), data, size);
    capture->next_fill = (*id + 1) % static_cast<uint32_t>(capture->buffers.size());
    commit_buffer(s, device, *capture, *id);
    return SIM_DC1394_FRAME_QUEUED;
}

// ---- Frame pattern ----

namespace {

struct Spot {
    double cx, cy;  // centre of the path, in fractions of the image
    double ax, ay;  // amplitude of the path, in fractions of the image
    double wx, wy;  // angular speed in radians per frame
    double phase;
    unsigned char value;  // bright or dark
};

// Three bright spots above two dark ones, each on a path of its own that keeps apart from the
// others', so that (from 320x240 on) no two spots ever share the tracker's feature window. A path
// is nearly an ellipse, one turn taking 185 to 290 frames; its vertical motion runs 4 % faster
// than its horizontal one, so that a spot does not come back along its own track: the tracker's
// background takes in the spots of the frames it is gathered and refreshed from, and a spot that
// came back exactly over such a place would be hidden there.
constexpr Spot spots[] = {
    {0.20, 0.30, 0.11, 0.13, 0.029, 0.0302, 0.0, 250}, {0.50, 0.30, 0.11, 0.13, -0.034, -0.0354, 1.3, 240},
    {0.80, 0.30, 0.11, 0.13, 0.025, 0.0261, 2.1, 255}, {0.33, 0.70, 0.12, 0.13, -0.022, -0.0229, 0.7, 5},
    {0.67, 0.70, 0.12, 0.13, 0.031, 0.0323, 2.9, 15},
};

// The spots' radius in pixels, whatever the image size: the tracker's default feature window
// (10 pixels to each side of the peak) around any pixel of a spot holds the whole spot, so each
// spot is found as one point.
constexpr double kSpotRadius = 4.0;

}  // namespace

namespace {

// The pixels of one frame in the capture's coding: a few noise frames made once, and per frame
// a copy of one of them with the spots drawn over it, so that a producer keeps up with
// thousands of frames a second.
class PatternMaker {
public:
    static constexpr uint64_t kNoiseFrames = 4;

    PatternMaker(uint64_t seed, uint32_t width, uint32_t height, dc1394color_coding_t coding,
                 bool little_endian)
        : width_(width),
          height_(height),
          coding_(coding),
          little_endian_(little_endian),
          bits_(coding_bits(coding)) {
        for (uint64_t k = 0; k < kNoiseFrames; ++k) {
            std::vector<unsigned char> luma(static_cast<size_t>(width) * height);
            // A xorshift generator seeded from the camera keeps the noise deterministic.
            uint64_t x = (seed * 0x9E3779B97F4A7C15ull) ^ (k + 1) * 0xBF58476D1CE4E5B9ull;
            if (x == 0) x = 1;
            for (auto& px : luma) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                px = static_cast<unsigned char>(56 + (x & 15));
            }
            noise_.push_back(direct() ? encode(luma) : std::move(luma));
        }
    }

    bool matches(uint32_t width, uint32_t height, dc1394color_coding_t coding, bool little_endian) const {
        return width == width_ && height == height_ && coding == coding_ && little_endian == little_endian_;
    }

    // Whether make_into can draw a frame straight into a buffer of the capture.
    bool draws_in_place() const { return direct(); }

    // The frame drawn straight into `out` (image bytes of an 8- or 16-bit coding).
    void make_into(uint64_t frame, unsigned char* out) const {
        const auto& noise = noise_[frame % kNoiseFrames];
        std::memcpy(out, noise.data(), noise.size());
        const size_t bytes = bits_ / 8;
        draw_spots(frame, [&](size_t pixel, unsigned char value) { put(out + pixel * bytes, value); });
    }

    void make(uint64_t frame, std::vector<unsigned char>& out) const {
        const auto& noise = noise_[frame % kNoiseFrames];
        if (direct()) {
            out.assign(noise.begin(), noise.end());
            const size_t bytes = bits_ / 8;
            draw_spots(frame,
                       [&](size_t pixel, unsigned char value) { put(out.data() + pixel * bytes, value); });
            return;
        }
        std::vector<unsigned char> luma(noise);
        draw_spots(frame, [&](size_t pixel, unsigned char value) { luma[pixel] = value; });
        out = encode(luma);
    }

private:
    // 8- and 16-bit codings are drawn straight in their own layout.
    bool direct() const { return bits_ == 8 || bits_ == 16; }

    void put(unsigned char* p, unsigned char luma) const {
        if (bits_ == 8) {
            *p = luma;
            return;
        }
        const uint16_t v = static_cast<uint16_t>(luma << 8 | luma);
        p[0] = static_cast<unsigned char>(little_endian_ ? v & 0xff : v >> 8);
        p[1] = static_cast<unsigned char>(little_endian_ ? v >> 8 : v & 0xff);
    }

    std::vector<unsigned char> encode(const std::vector<unsigned char>& luma) const {
        std::vector<unsigned char> out(static_cast<size_t>(width_) * bits_ / 8 * height_);
        if (direct()) {
            const size_t bytes = bits_ / 8;
            for (size_t i = 0; i < luma.size(); ++i) put(out.data() + i * bytes, luma[i]);
            return out;
        }
        // Colour codings get the grey level in every byte of the pixel.
        const size_t per_row = static_cast<size_t>(width_) * bits_ / 8;
        for (uint32_t y = 0; y < height_; ++y) {
            for (size_t b = 0; b < per_row; ++b) {
                out[y * per_row + b] = luma[y * width_ + std::min<size_t>(width_ - 1, b * 8 / bits_)];
            }
        }
        return out;
    }

    template <class Set>
    void draw_spots(uint64_t frame, Set&& set) const {
        const double radius = kSpotRadius;
        const double t = static_cast<double>(frame);
        for (const auto& spot : spots) {
            const double sx = (spot.cx + spot.ax * std::sin(spot.wx * t + spot.phase)) * width_;
            const double sy = (spot.cy + spot.ay * std::cos(spot.wy * t + spot.phase)) * height_;
            const auto y0 = static_cast<int64_t>(std::max(0.0, sy - radius));
            const auto y1 = static_cast<int64_t>(std::min<double>(height_ - 1, sy + radius));
            const auto x0 = static_cast<int64_t>(std::max(0.0, sx - radius));
            const auto x1 = static_cast<int64_t>(std::min<double>(width_ - 1, sx + radius));
            for (int64_t y = y0; y <= y1; ++y) {
                for (int64_t xx = x0; xx <= x1; ++xx) {
                    const double dx = xx - sx, dy = y - sy;
                    if (dx * dx + dy * dy <= radius * radius)
                        set(static_cast<size_t>(y) * width_ + xx, spot.value);
                }
            }
        }
    }

    uint32_t width_, height_;
    dc1394color_coding_t coding_;
    bool little_endian_;
    uint32_t bits_;
    std::vector<std::vector<unsigned char>> noise_;
};

}  // namespace

// ---- Producer ----

Producer::Producer(std::shared_ptr<Device> device, double frame_rate)
    : thread_(
          [this, device = std::move(device), frame_rate]() mutable { run(std::move(device), frame_rate); }) {}

Producer::~Producer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

namespace {

// The frame log of ORVALE_SIM_FRAME_LOG: one 24-byte record per frame made, appended as the
// frame is stored, so that a benchmark can pair a frame number seen downstream with the time
// the camera filled the frame.
class FrameLog {
public:
    FrameLog() {
        const char* path = std::getenv("ORVALE_SIM_FRAME_LOG");
        if (!path || !*path) return;
        fd_.reset(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!fd_.is_valid())
            std::fprintf(stderr, "orvale-sim: cannot open frame log '%s': %s\n", path, std::strerror(errno));
    }
    bool on() const { return fd_.is_valid(); }

    // Native byte order: the camera's guid, the frame's index among the frames its capture
    // delivered (all ones for a frame dropped for want of a free buffer), and the frame's Unix
    // time in microseconds.
    void write(uint64_t guid, uint64_t index, uint64_t timestamp_us) {
        const uint64_t record[3] = {guid, index, timestamp_us};
        if (::write(fd_.get(), record, sizeof record) != static_cast<ssize_t>(sizeof record) && !failed_) {
            failed_ = true;
            std::fprintf(stderr, "orvale-sim: frame log write failed: %s\n", std::strerror(errno));
        }
    }

private:
    orvale::UniqueFd fd_;
    bool failed_ = false;
};

// The producer's clock: ticks one period apart. A producer late by at most kMaxBurst periods
// catches up (a busy machine delays a thread by milliseconds now and then); later than that it
// skips ticks, so a long stall does not turn into a burst of frames. A catch-up is at most
// kMaxBurst frames in a row, well under the ring a capture has (the program sets up 20 buffers):
// a real camera never bursts, and a consumer that keeps up with the rate must not lose frames to
// the simulation's own delays. Skipped ticks are reported once a second.
class Pacing {
public:
    using clock = std::chrono::steady_clock;
    static constexpr int kMaxBurst = 8;

    Pacing(uint64_t guid, double frame_rate)
        : guid_(guid),
          frame_rate_(frame_rate),
          period_(
              std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / frame_rate))),
          max_lag_(kMaxBurst * period_),
          next_(clock::now() + period_),
          report_at_(clock::now() + std::chrono::seconds(1)) {}

    clock::time_point next() const { return next_; }

    // The camera's rate changed (its exposure did): the tick after the last one follows the new
    // period.
    void follow(double frame_rate) {
        if (frame_rate == frame_rate_) return;
        const auto period =
            std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / frame_rate));
        next_ += period - period_;
        frame_rate_ = frame_rate;
        period_ = period;
        max_lag_ = kMaxBurst * period_;
    }

    // Called at each tick: sets the next one.
    void ticked() {
        next_ += period_;
        const auto now = clock::now();
        if (now - next_ > max_lag_) {
            skipped_ += static_cast<uint64_t>((now - next_) / period_);
            next_ = now + period_;
        }
        if (now >= report_at_) {
            if (skipped_ > 0) {
                std::fprintf(stderr,
                             "orvale-sim: camera %llu cannot keep %g frames/s: %llu frames not made in the "
                             "last second\n",
                             static_cast<unsigned long long>(guid_), frame_rate_,
                             static_cast<unsigned long long>(skipped_));
            }
            skipped_ = 0;
            report_at_ = now + std::chrono::seconds(1);
        }
    }

private:
    uint64_t guid_;
    double frame_rate_;
    clock::duration period_;
    clock::duration max_lag_;
    clock::time_point next_;
    clock::time_point report_at_;
    uint64_t skipped_ = 0;
};

// What a tick's frame is drawn as: the capture's size and coding, and the frame's number; and
// the rate the camera runs at now.
struct Shot {
    uint32_t width, height;
    dc1394color_coding_t coding;
    bool little_endian;
    uint64_t frame;
    double frame_rate;
};

// The rate the camera runs at: its frame-rate setting, unless its exposure (the SHUTTER feature)
// is longer than that frame period. An IIDC camera starts a frame only once the exposure of the
// one before has ended, so a long exposure lowers the rate, and a shorter one gives it back. The
// exposure is the absolute value in seconds under absolute control, else the register value in
// microseconds (the unit the program shows it in).
double running_rate(const Device& device) {
    const double rate = device.config.frame_rate;
    const sim_dc1394_feature& shutter = device.features[DC1394_FEATURE_SHUTTER - DC1394_FEATURE_MIN];
    if (!shutter.available) return rate;
    const double exposure =
        shutter.abs_control ? static_cast<double>(shutter.abs_value) : shutter.value * 1e-6;
    return exposure * rate > 1.0 ? 1.0 / exposure : rate;
}

// Nothing while the device has no capture or does not transmit.
std::optional<Shot> shot_of(const Device& device) {
    std::lock_guard lock(state().mutex);
    if (!device.capture || !device.transmission) return std::nullopt;
    return Shot{device.capture->width, device.capture->height, device.capture->coding,
                device.little_endian,  device.produced,        running_rate(device)};
}

bool same_image(const Capture& capture, const Shot& shot) {
    return capture.width == shot.width && capture.height == shot.height && capture.coding == shot.coding;
}

// One copy: the frame is drawn straight into a free buffer of the ring, outside the lock; the
// buffer is marked Filling meanwhile, and the capture is kept alive.
void deliver_in_place(Device& device, const Shot& shot, PatternMaker& pattern, FrameLog& frame_log) {
    auto& s = state();
    std::shared_ptr<Capture> capture;
    std::optional<uint32_t> id;
    uint64_t dropped_at_us = 0;
    {
        std::lock_guard lock(s.mutex);
        capture = device.capture;
        if (!capture || !device.transmission || !same_image(*capture, shot)) return;
        id = free_buffer(*capture);
        if (id) {
            capture->buffers[*id]->use = Buffer::Use::Filling;
            capture->next_fill = (*id + 1) % static_cast<uint32_t>(capture->buffers.size());
        } else {
            ++capture->dropped;
            ++device.produced;
            dropped_at_us = now_microseconds();
        }
    }
    if (!id) {
        if (frame_log.on()) frame_log.write(device.config.guid, ~uint64_t{0}, dropped_at_us);
        return;
    }
    pattern.make_into(shot.frame, capture->buffers[*id]->data.data());
    std::optional<std::pair<uint64_t, uint64_t>> logged;  // index, timestamp
    {
        std::lock_guard lock(s.mutex);
        if (device.capture != capture || capture->stopped || !device.transmission) {
            // The capture stopped or paused meanwhile: the frame goes with it.
            capture->buffers[*id]->use = Buffer::Use::Free;
            return;
        }
        commit_buffer(s, device, *capture, *id);
        ++device.produced;
        if (frame_log.on()) logged.emplace(capture->delivered - 1, capture->buffers[*id]->frame.timestamp);
    }
    if (logged) frame_log.write(device.config.guid, logged->first, logged->second);
}

// The frame is drawn into `image` and then stored into the ring.
void deliver_copied(Device& device, const Shot& shot, PatternMaker& pattern,
                    std::vector<unsigned char>& image, FrameLog& frame_log) {
    auto& s = state();
    pattern.make(shot.frame, image);
    std::optional<std::pair<uint64_t, uint64_t>> logged;  // index, timestamp
    {
        std::lock_guard lock(s.mutex);
        auto* capture = device.capture.get();
        if (capture && same_image(*capture, shot)) {
            const bool queued = store_frame(s, device, image.data(), image.size()) == SIM_DC1394_FRAME_QUEUED;
            ++device.produced;
            if (frame_log.on()) {
                logged.emplace(
                    queued ? capture->delivered - 1 : ~uint64_t{0},
                    queued ? capture->buffers[capture->filled.back()]->frame.timestamp : now_microseconds());
            }
        }
    }
    // Written outside the lock: the dequeuing thread is not held up by the file.
    if (logged) frame_log.write(device.config.guid, logged->first, logged->second);
}

}  // namespace

void Producer::run(std::shared_ptr<Device> device, double frame_rate) {
    // Named so that a benchmark can tell the camera's own CPU time from the program's.
    pthread_setname_np(pthread_self(), "sim-camera");
    FrameLog frame_log;
    Pacing pacing(device->config.guid, frame_rate);
    std::vector<unsigned char> image;
    std::optional<PatternMaker> pattern;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (stop_cv_.wait_until(lock, pacing.next(), [this] { return stop_; })) return;
        }
        pacing.ticked();
        const std::optional<Shot> shot = shot_of(*device);
        if (!shot) continue;
        pacing.follow(shot->frame_rate);
        if (!pattern || !pattern->matches(shot->width, shot->height, shot->coding, shot->little_endian))
            pattern.emplace(device->config.guid, shot->width, shot->height, shot->coding,
                            shot->little_endian);
        if (pattern->draws_in_place()) {
            deliver_in_place(*device, *shot, *pattern, frame_log);
        } else {
            deliver_copied(*device, *shot, *pattern, image, frame_log);
        }
    }
}

// ---- Environment ----

namespace {

std::vector<std::string> split_list(const char* text) {
    std::vector<std::string> items;
    std::string current;
    for (const char* p = text; *p; ++p) {
        if (*p == ',') {
            items.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    items.push_back(current);
    return items;
}

// Entry i of a list variable, the last entry standing for the cameras beyond.
const std::string* list_item(const std::vector<std::string>& items, size_t i) {
    if (items.empty()) return nullptr;
    return &items[std::min(i, items.size() - 1)];
}

template <class T>
bool parse_number(const std::string& text, T& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty();
}

bool parse_size(const std::string& text, uint32_t& width, uint32_t& height) {
    const auto x = text.find('x');
    if (x == std::string::npos) return false;
    return parse_number(text.substr(0, x), width) && parse_number(text.substr(x + 1), height) && width > 0 &&
           height > 0 && width <= 16384 && height <= 16384;
}

bool parse_coding(const std::string& text, sim_dc1394_camera& camera) {
    struct Name {
        const char* name;
        uint32_t coding, filter;
        int little_endian;
    };
    static constexpr Name names[] = {
        {"MONO8", DC1394_COLOR_CODING_MONO8, DC1394_COLOR_FILTER_RGGB, 0},
        {"RAW8", DC1394_COLOR_CODING_RAW8, DC1394_COLOR_FILTER_RGGB, 0},
        {"RAW8_RGGB", DC1394_COLOR_CODING_RAW8, DC1394_COLOR_FILTER_RGGB, 0},
        {"RAW8_GBRG", DC1394_COLOR_CODING_RAW8, DC1394_COLOR_FILTER_GBRG, 0},
        {"RAW8_GRBG", DC1394_COLOR_CODING_RAW8, DC1394_COLOR_FILTER_GRBG, 0},
        {"RAW8_BGGR", DC1394_COLOR_CODING_RAW8, DC1394_COLOR_FILTER_BGGR, 0},
        {"MONO16", DC1394_COLOR_CODING_MONO16, DC1394_COLOR_FILTER_RGGB, 0},
        {"MONO16_BE", DC1394_COLOR_CODING_MONO16, DC1394_COLOR_FILTER_RGGB, 0},
        {"MONO16_LE", DC1394_COLOR_CODING_MONO16, DC1394_COLOR_FILTER_RGGB, 1},
    };
    for (const auto& name : names) {
        if (text == name.name) {
            camera.color_coding = name.coding;
            camera.color_filter = name.filter;
            camera.little_endian = name.little_endian;
            return true;
        }
    }
    return false;
}

// Failures of a whole program's calls: "<function>" fails every call, "<function>@<n>" the nth;
// with ORVALE_SIM_FAIL_WHILE=<path> only while a file exists there. False, with the error set,
// for an entry that does not read.
bool read_fail_rules(EnvConfig& out) {
    const char* v = std::getenv("ORVALE_SIM_FAIL");
    if (!v) return true;
    const char* when = std::getenv("ORVALE_SIM_FAIL_WHILE");
    for (const auto& entry : split_list(v)) {
        Rule rule;
        rule.status = DC1394_FAILURE;
        rule.while_file = when ? when : "";
        const auto at = entry.find('@');
        rule.function = entry.substr(0, at);
        if (rule.function.empty() ||
            (at != std::string::npos && (!parse_number(entry.substr(at + 1), rule.nth) || rule.nth == 0))) {
            out.error = "invalid ORVALE_SIM_FAIL value '" + std::string(v) + "'";
            out.rules.clear();
            return false;
        }
        out.rules.push_back(std::move(rule));
    }
    return true;
}

// The per-camera lists of the environment; each is absent when its variable is not set.
struct CameraLists {
    std::optional<std::vector<std::string>> vendors, models, guids, sizes, codings, rates, shutters;
};

std::optional<std::vector<std::string>> env_list(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return split_list(value);
}

// A variable whose value does not read, and the value.
struct Invalid {
    const char* name;
    std::string value;
};

// Camera `i` from the lists, after the cameras already read; `guid` is the previous camera's
// guid, and becomes this one's.
std::optional<Invalid> read_camera(const CameraLists& lists, size_t i,
                                   const std::vector<sim_dc1394_camera>& earlier, uint64_t& guid,
                                   sim_dc1394_camera& camera) {
    if (lists.guids) {
        // Entries beyond the list continue from the last guid given.
        if (i < lists.guids->size()) {
            if (!parse_number((*lists.guids)[i], guid)) return Invalid{"ORVALE_SIM_GUID", (*lists.guids)[i]};
        } else {
            ++guid;
        }
    } else if (i > 0) {
        ++guid;
    }
    for (const auto& other : earlier) {
        if (other.guid == guid) return Invalid{"ORVALE_SIM_GUID", std::to_string(guid) + " (twice)"};
    }
    camera.guid = guid;
    camera.unit = 0;
    if (lists.sizes) {
        const auto& text = *list_item(*lists.sizes, i);
        if (!parse_size(text, camera.max_width, camera.max_height)) return Invalid{"ORVALE_SIM_SIZE", text};
    }
    if (lists.codings) {
        const auto& text = *list_item(*lists.codings, i);
        if (!parse_coding(text, camera)) return Invalid{"ORVALE_SIM_CODING", text};
    }
    camera.frame_rate = 30.0;
    if (lists.rates) {
        const auto& text = *list_item(*lists.rates, i);
        char* end = nullptr;
        const double rate = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(rate >= 0.0) || rate > 10000.0)
            return Invalid{"ORVALE_SIM_FPS", text};
        camera.frame_rate = rate;
    }
    if (lists.shutters) {
        // The exposure the camera starts with, in microseconds; its range reaches it.
        const auto& text = *list_item(*lists.shutters, i);
        uint32_t value = 0;
        if (!parse_number(text, value) || value == 0 || value > 1000000)
            return Invalid{"ORVALE_SIM_SHUTTER", text};
        for (uint32_t f = 0; f < camera.num_features; ++f) {
            if (camera.features[f].id != DC1394_FEATURE_SHUTTER) continue;
            camera.features[f].value = value;
            camera.features[f].max = std::max(camera.features[f].max, value);
        }
    }
    return std::nullopt;
}

}  // namespace

void read_env_config(EnvConfig& out) {
    out = EnvConfig{};
    // "off": a process that runs the simulated camera for minutes and never reads the call log,
    // as the whole program does, holds no megabytes of log text that are not its own.
    if (const char* v = std::getenv("ORVALE_SIM_CALL_LOG")) out.call_log_text = std::string_view(v) != "off";
    if (!read_fail_rules(out)) return;
    auto invalid = [&out](const char* name, const std::string& value) {
        out.error = std::string("invalid ") + name + " value '" + value + "'";
        out.cameras.clear();
    };

    size_t count = 1;
    if (const char* text = std::getenv("ORVALE_SIM_CAMERAS")) {
        if (!parse_number(std::string(text), count) || count > 64) return invalid("ORVALE_SIM_CAMERAS", text);
    }
    const CameraLists lists{env_list("ORVALE_SIM_VENDOR"), env_list("ORVALE_SIM_MODEL"),
                            env_list("ORVALE_SIM_GUID"),   env_list("ORVALE_SIM_SIZE"),
                            env_list("ORVALE_SIM_CODING"), env_list("ORVALE_SIM_FPS"),
                            env_list("ORVALE_SIM_SHUTTER")};

    // Texts are kept in one list that does not move once filled, so the
    // camera records can point into it.
    out.strings.reserve(2 * count);
    uint64_t guid = 1;
    for (size_t i = 0; i < count; ++i) {
        sim_dc1394_camera camera;
        sim_dc1394_camera_init(&camera);
        out.strings.push_back(lists.vendors ? *list_item(*lists.vendors, i) : "Orvale");
        out.strings.push_back(lists.models ? *list_item(*lists.models, i) : "Sim Camera");
        if (auto bad = read_camera(lists, i, out.cameras, guid, camera))
            return invalid(bad->name, bad->value);
        out.cameras.push_back(camera);
    }
    for (size_t i = 0; i < out.cameras.size(); ++i) {
        out.cameras[i].vendor = out.strings[2 * i].c_str();
        out.cameras[i].model = out.strings[2 * i + 1].c_str();
    }
}

}  // namespace sim
