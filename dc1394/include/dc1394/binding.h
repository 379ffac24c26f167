// A thin owning binding of libdc1394 (version 2).
//
// Each record owns one libdc1394 handle and releases it exactly once. Every libdc1394 call
// that returns a status is traced (target "dc1394", trace level) and a failed one becomes a
// Msg error naming the call, chained to the DC1394Error of the status. Format_7-only
// operations are refused while the camera is in a fixed video mode.
//
// Records are move-only and used from one thread at a time. Cameras, lists and dequeued frames
// must be released before their context, and dequeued frames before their camera; callers keep
// that order. Only the capture descriptor may be handed to another thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dc1394/error.h"
#include "dc1394/values.h"
#include "grabline/camera.h"

struct __dc1394_t;
struct __dc1394_camera;
struct __dc1394camera_list_t;
struct __dc1394_video_frame;

namespace dc1394 {

struct CameraId {
    std::uint16_t unit = 0;
    std::uint64_t guid = 0;
};

class Dc1394CameraList;
class DequeuedFrame;

// Releases of the library's handles, with their trace records.
namespace detail {
struct ContextFree {
    void operator()(__dc1394_t* context) const noexcept;
};
struct CameraListFree {
    void operator()(__dc1394camera_list_t* list) const noexcept;
};
struct CameraFree {
    std::uint64_t guid = 0;
    void operator()(__dc1394_camera* camera) const noexcept;
};
// Hands a dequeued buffer back to its camera's capture; a refused enqueue is logged.
struct FrameEnqueue {
    __dc1394_camera* camera = nullptr;
    void operator()(__dc1394_video_frame* frame) const noexcept;
};
}  // namespace detail

class Dc1394Context {
public:
    static Result<Dc1394Context> create();

    Result<Dc1394CameraList> camera_enumerate();
    __dc1394_t* handle() const { return handle_.get(); }

private:
    explicit Dc1394Context(__dc1394_t* h) : handle_(h) {}
    std::unique_ptr<__dc1394_t, detail::ContextFree> handle_;
};

class Dc1394CameraList {
public:
    // The identifiers in enumeration order.
    std::vector<CameraId> ids() const;

private:
    friend class Dc1394Context;
    explicit Dc1394CameraList(__dc1394camera_list_t* h) : handle_(h) {}
    std::unique_ptr<__dc1394camera_list_t, detail::CameraListFree> handle_;
};

class Dc1394Camera {
public:
    static Result<Dc1394Camera> create(const Dc1394Context& context, std::uint64_t guid);

    std::uint64_t guid() const { return handle_.get_deleter().guid; }
    Switch transmission_at_open() const { return transmission_at_open_; }
    // The camera's texts; a missing text reads as empty, invalid UTF-8 is a Utf8Error.
    Result<std::string> model() const;
    Result<std::string> vendor() const;

    // Left and top; 0, 0 outside Format_7.
    Result<std::pair<std::uint32_t, std::uint32_t>> image_position() const;
    // Format_7 only; keeps the current colour coding and packet size. Values of 2^31 or more
    // are refused (libdc1394 takes them as signed, and negatives ask for special sizes).
    Result<void> set_roi(std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height);
    Result<std::pair<std::uint32_t, std::uint32_t>> image_size() const;
    Result<std::pair<std::uint32_t, std::uint32_t>> max_image_size() const;
    Result<ColorCoding> color_coding() const;
    Result<void> set_color_coding(ColorCoding coding);
    Result<ColorFilter> color_filter() const;
    Result<std::vector<ColorCoding>> color_codings() const;
    Result<VideoMode> video_mode() const;
    Result<void> set_video_mode(VideoMode mode);
    Result<void> set_transmission(Switch on_off);

    // A feature's value as a float (its unsigned 32-bit register value, exact). The setter
    // clamps (NaN and negatives to 0, above the unsigned 32-bit range to its maximum) and
    // truncates toward zero.
    Result<double> feature_value(Feature feature) const;
    Result<std::pair<double, double>> feature_boundaries(Feature feature) const;
    Result<void> set_feature_value(Feature feature, double value);
    Result<grabline::AutoMode> feature_mode(Feature feature) const;
    Result<void> set_feature_mode(Feature feature, grabline::AutoMode mode);
    Result<Switch> trigger_power() const;
    // Not offered: always "not yet implemented", the camera is not changed.
    Result<void> set_trigger_mode(grabline::TriggerMode mode);
    // Always FrameStart; the camera is not asked.
    Result<grabline::TriggerSelector> trigger_selector() const;
    Result<void> set_trigger_selector(grabline::TriggerSelector selector);

    Result<void> capture_setup(std::uint32_t num_dma_buffers);
    Result<void> capture_stop();
    Result<DequeuedFrame> capture_dequeue(CapturePolicy policy);
    int capture_fileno() const;

    __dc1394_camera* handle() const { return handle_.get(); }

private:
    Dc1394Camera(__dc1394_camera* h, std::uint64_t guid) : handle_(h, detail::CameraFree{guid}) {}

    std::unique_ptr<__dc1394_camera, detail::CameraFree> handle_;
    Switch transmission_at_open_ = OFF;
};

// One filled DMA buffer, handed back to libdc1394 when released: by release(), or else when the
// record goes (a refused enqueue is only logged then).
class DequeuedFrame {
public:
    // Hands the buffer back now; a refused enqueue is logged and returned (the buffer is then
    // lost to the capture).
    Result<void> release();

    const std::uint8_t* image() const;
    std::uint64_t total_bytes() const;
    std::pair<std::uint32_t, std::uint32_t> size() const;
    std::pair<std::uint32_t, std::uint32_t> position() const;
    ColorCoding color_coding() const;
    ColorFilter color_filter() const;
    bool little_endian() const;
    std::uint32_t stride() const;

private:
    friend class Dc1394Camera;
    DequeuedFrame(__dc1394_camera* camera, __dc1394_video_frame* frame)
        : frame_(frame, detail::FrameEnqueue{camera}) {}
    std::unique_ptr<__dc1394_video_frame, detail::FrameEnqueue> frame_;
};

// The FORCE_RAW8 flag: true when the variable is a decimal 0..255 (optional "+") equal to 1.
// Read once per process; a text that does not parse is a ParseIntError, on every call.
Result<bool> force_raw8();

// The parsing rule of force_raw8, for a given text.
Result<bool> parse_force_raw8(std::string_view text);

}  // namespace dc1394
