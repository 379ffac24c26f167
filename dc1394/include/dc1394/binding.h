// A thin owning binding of libdc1394 (version 2).
//
// Each record owns one libdc1394 handle and releases it exactly once. Every libdc1394 call
// that returns a status is traced (target "dc1394", trace level) and a failed one becomes a
// Msg error naming the call, chained to the DC1394Error of the status. Format_7-only
// operations are refused while the camera is in a fixed video mode.
//
// Records are used from one thread at a time. Cameras, lists and dequeued frames must be
// released before their context, and dequeued frames before their camera; callers keep that
// order. Only the capture descriptor may be handed to another thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dc1394/error.h"
#include "grabline/camera.h"

struct __dc1394_t;
struct __dc1394_camera;
struct __dc1394camera_list_t;
struct __dc1394_video_frame;

namespace dc1394 {

// libdc1394's enumerations, kept as their numbers so that only the binding's sources include
// the library's header.
using VideoMode = std::uint32_t;
using ColorCoding = std::uint32_t;
using ColorFilter = std::uint32_t;
using Switch = std::uint32_t;
using CapturePolicy = std::uint32_t;

inline constexpr VideoMode VIDEO_MODE_FORMAT7_0 = 88;
inline constexpr ColorCoding COLOR_CODING_MONO8 = 352;
inline constexpr ColorCoding COLOR_CODING_MONO16 = 357;
inline constexpr ColorCoding COLOR_CODING_RAW8 = 361;
inline constexpr ColorFilter COLOR_FILTER_RGGB = 512;
inline constexpr ColorFilter COLOR_FILTER_GBRG = 513;
inline constexpr ColorFilter COLOR_FILTER_GRBG = 514;
inline constexpr ColorFilter COLOR_FILTER_BGGR = 515;
inline constexpr Switch OFF = 0;
inline constexpr Switch ON = 1;
inline constexpr CapturePolicy CAPTURE_POLICY_WAIT = 672;
inline constexpr CapturePolicy CAPTURE_POLICY_POLL = 673;

struct CameraId {
    std::uint16_t unit = 0;
    std::uint64_t guid = 0;
};

class Dc1394CameraList;

class Dc1394Context {
public:
    static Result<Dc1394Context> new_();
    Dc1394Context(Dc1394Context&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
    Dc1394Context& operator=(Dc1394Context&& o) noexcept;
    Dc1394Context(const Dc1394Context&) = delete;
    Dc1394Context& operator=(const Dc1394Context&) = delete;
    ~Dc1394Context();

    Result<Dc1394CameraList> camera_enumerate();
    __dc1394_t* handle() const { return handle_; }

private:
    explicit Dc1394Context(__dc1394_t* h) : handle_(h) {}
    __dc1394_t* handle_;
};

class Dc1394CameraList {
public:
    Dc1394CameraList(Dc1394CameraList&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
    Dc1394CameraList& operator=(Dc1394CameraList&& o) noexcept;
    Dc1394CameraList(const Dc1394CameraList&) = delete;
    Dc1394CameraList& operator=(const Dc1394CameraList&) = delete;
    ~Dc1394CameraList();

    // The identifiers in enumeration order.
    std::vector<CameraId> ids() const;

private:
    friend class Dc1394Context;
    explicit Dc1394CameraList(__dc1394camera_list_t* h) : handle_(h) {}
    __dc1394camera_list_t* handle_;
};

class DequeuedFrame;

class Dc1394Camera {
public:
    static Result<Dc1394Camera> new_(const Dc1394Context& context, std::uint64_t guid);
    Dc1394Camera(Dc1394Camera&& o) noexcept
        : handle_(std::exchange(o.handle_, nullptr)),
          guid_(o.guid_),
          transmission_at_open_(o.transmission_at_open_) {}
    Dc1394Camera& operator=(Dc1394Camera&& o) noexcept;
    Dc1394Camera(const Dc1394Camera&) = delete;
    Dc1394Camera& operator=(const Dc1394Camera&) = delete;
    ~Dc1394Camera();

    std::uint64_t guid() const { return guid_; }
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

    // Feature values as floats; the setters clamp (NaN and negatives to 0, above the unsigned
    // 32-bit range to its maximum) and truncate toward zero.
    Result<double> shutter() const;
    Result<std::pair<double, double>> shutter_boundaries() const;
    Result<void> set_shutter(double value);
    Result<double> gain() const;
    Result<std::pair<double, double>> gain_boundaries() const;
    Result<void> set_gain(double value);
    Result<grabline::AutoMode> shutter_mode() const;
    Result<void> set_shutter_mode(grabline::AutoMode mode);
    Result<grabline::AutoMode> gain_mode() const;
    Result<void> set_gain_mode(grabline::AutoMode mode);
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

    __dc1394_camera* handle() const { return handle_; }

private:
    Dc1394Camera(__dc1394_camera* h, std::uint64_t guid) : handle_(h), guid_(guid) {}
    Result<double> feature_value(std::uint32_t feature) const;
    Result<std::pair<double, double>> feature_boundaries(std::uint32_t feature) const;
    Result<void> set_feature_value(std::uint32_t feature, double value);
    Result<grabline::AutoMode> feature_mode(std::uint32_t feature) const;
    Result<void> set_feature_mode(std::uint32_t feature, grabline::AutoMode mode);
    // The current video mode and whether it is a Format_7 one.
    Result<std::pair<VideoMode, bool>> mode_and_format7() const;

    __dc1394_camera* handle_;
    std::uint64_t guid_;
    Switch transmission_at_open_ = OFF;
};

// One filled DMA buffer, handed back to libdc1394 when released.
class DequeuedFrame {
public:
    DequeuedFrame(DequeuedFrame&& o) noexcept
        : camera_(o.camera_), frame_(std::exchange(o.frame_, nullptr)) {}
    DequeuedFrame& operator=(DequeuedFrame&&) = delete;
    DequeuedFrame(const DequeuedFrame&) = delete;
    DequeuedFrame& operator=(const DequeuedFrame&) = delete;
    // Releases the buffer if release() was not called; a refused enqueue is only logged then.
    ~DequeuedFrame();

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
    DequeuedFrame(const Dc1394Camera* camera, __dc1394_video_frame* frame) : camera_(camera), frame_(frame) {}
    const Dc1394Camera* camera_;
    __dc1394_video_frame* frame_;
};

// The FORCE_RAW8 flag: true when the variable is a decimal 0..255 (optional "+") equal to 1.
// Read once per process; a text that does not parse is a ParseIntError, on every call.
Result<bool> force_raw8();

// The parsing rule of force_raw8, for a given text.
Result<bool> parse_force_raw8(std::string_view text);

}  // namespace dc1394
