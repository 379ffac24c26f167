/*
 * Turns libdc1394's C calls into methods of owning records that return a Result instead of a
 * status or a null pointer. A context is created first and yields the camera list and the cameras;
 * a camera is set up for capture and then yields dequeued frames, whose buffers go back through
 * enqueue(). Calls that return a status run through try_chain(), apart from the enqueue, which has
 * its own logging. What a camera can answer depends on its video mode, so the mode-dependent
 * methods ask for the current mode on each call rather than remember it.
 */
#include "dc1394/binding.h"

#include <dc1394/dc1394.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "orvale/log.h"
#include "orvale/parse_int.h"

namespace dc1394 {

namespace {

const std::shared_ptr<spdlog::logger>& log() { return orvale::log::target<"dc1394">(); }

// Keeps what follows the last slash, so "src/binding.cpp" gives "binding.cpp"; a path without a
// slash comes back whole.
constexpr std::string_view file_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
// Cut at compile time, so the trace records pay nothing for it at run time. The view points into
// the string literal of __FILE__, which lives as long as the program.
constexpr std::string_view this_file = file_name(__FILE__);

// Makes one libdc1394 call that returns a status, with its trace records naming the line of
// the call (taken with __builtin_LINE: clang 14 has no std::source_location); a failure becomes
// a Msg with `context` chained to the status.
template <class Call>
Result<void> try_chain(const char* context, Call&& call, unsigned line = __builtin_LINE()) {
    // The spdlog trace macros compile to nothing when SPDLOG_ACTIVE_LEVEL is above trace, so the
    // library call stays outside their arguments. The default argument of `line` is evaluated at
    // the call site, which is why the number logged is the caller's and not this one.
    SPDLOG_LOGGER_TRACE(log(), "calling dc1394_try_chain in {}:{}", this_file, line);
    // The callable runs exactly once and before this function returns, so callers may let it
    // capture their locals by reference and read the results afterwards.
    dc1394error_t status = call();
    if (status == DC1394_SUCCESS) {
        SPDLOG_LOGGER_TRACE(log(), "  dc1394_try_chain OK");
        return {};
    }
    SPDLOG_LOGGER_TRACE(log(), "  dc1394_try_chain err");
    // The status is wrapped first and the context put in front of it, so the error reads as the
    // Msg while the DC1394Error stays reachable behind it.
    return orvale::fail(
        Error::chain_context(Error::from_kind(DC1394Error{static_cast<std::int32_t>(status)}), context));
}

// Shared by model() and vendor(). The text is copied, so the result stays valid after the camera
// is released.
Result<std::string> camera_text(const char* text) {
    // libdc1394 leaves a text out as a null pointer when the camera has none.
    if (text == nullptr) return std::string();
    // Measures the text up to its terminating zero, which is why the null case has to be handled
    // before this line.
    std::string_view bytes(text);
    if (auto bad = orvale::check_utf8(bytes)) return orvale::fail(Error::from_kind(*bad));
    return std::string(bytes);
}

// The feature-value rule: NaN and negatives become 0 and values above the unsigned 32-bit
// range its maximum, so that the conversion is always defined; then truncation toward zero.
std::uint32_t feature_register_value(double value) {
    // NaN needs its own test because every ordered comparison with it is false, so it would pass
    // both range checks and reach the cast, where the conversion is undefined.
    if (std::isnan(value) || value <= 0.0) return 0;
    // 4294967295 is 2^32 - 1 and exact in a double, so the comparison has no rounding at the edge.
    if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    // Only values above 0 and below 2^32 - 1 arrive here: 12.9 gives 12 and 0.7 gives 0.
    return static_cast<std::uint32_t>(value);
}

// The inverse of the switch in feature_mode(); the two must be changed together, or a mode that
// was set would read back as another one.
dc1394feature_mode_t to_feature_mode(grabline::AutoMode mode) {
    switch (mode) {
        case grabline::AutoMode::Off:
            return DC1394_FEATURE_MODE_MANUAL;
        case grabline::AutoMode::Once:
            return DC1394_FEATURE_MODE_ONE_PUSH_AUTO;
        case grabline::AutoMode::Continuous:
            return DC1394_FEATURE_MODE_AUTO;
    }
    // Reached only by a value that is none of the enumerators, which a cast can produce; it is
    // treated like Off. With no default label, compilers can warn when a new enumerator is not
    // handled above.
    return DC1394_FEATURE_MODE_MANUAL;
}

// The camera's current video mode, and whether it is a Format_7 one: the operations that take
// the region of interest, the size or the colour coding ask Format_7 modes and fixed modes
// different questions.
struct Mode {
    // Kept beside the flag because the Format_7 calls take the mode as an argument: each such mode
    // has its own region, coding and packet size.
    dc1394video_mode_t mode{};
    bool format7 = false;
};

// Costs one query to the camera per call. A failure here carries video_mode()'s context, so "while
// getting video mode" can come out of any method that depends on the mode.
Result<Mode> current_mode(const Dc1394Camera& camera) {
    const auto mode = static_cast<dc1394video_mode_t>(ORVALE_TRY(camera.video_mode()));
    return Mode{mode, dc1394_is_video_mode_scalable(mode) == DC1394_TRUE};
}

// Hands a dequeued buffer back; a refusal is logged, and returned to whoever still listens.
Result<void> enqueue(dc1394camera_t* camera, dc1394video_frame_t* frame) {
    // Does not use try_chain() because a refusal must also be logged at error level: the deleter
    // of a DequeuedFrame drops the result, and the log is then its only trace.
    SPDLOG_LOGGER_TRACE(log(), "calling ffi::dc1394_capture_enqueue");
    dc1394error_t status = dc1394_capture_enqueue(camera, frame);
    if (status == DC1394_SUCCESS) {
        SPDLOG_LOGGER_TRACE(log(), "  dc1394_capture_enqueue OK");
        return {};
    }
    SPDLOG_LOGGER_TRACE(log(), "  dc1394_capture_enqueue err");
    SPDLOG_LOGGER_ERROR(log(), "dc1394_capture_enqueue err {}", error_code_name(status));
    return orvale::fail(Error::chain_context(Error::from_kind(DC1394Error{static_cast<std::int32_t>(status)}),
                                             "while calling ffi::dc1394_capture_enqueue()"));
}

// A size of the current mode: a Format_7 mode's as `format7_size` reads it from the camera (the
// region's or the largest), a fixed mode's the mode's own.
template <class Format7Size>
Result<std::pair<std::uint32_t, std::uint32_t>> mode_size(const Dc1394Camera& camera,
                                                          const char* format7_context,
                                                          Format7Size format7_size) {
    // The mode is read before the size, and the same mode value is passed to whichever size call
    // follows, so that call is never made for the wrong kind of mode.
    const Mode m = ORVALE_TRY(current_mode(camera));
    std::uint32_t w = 0, h = 0;
    if (m.format7) {
        ORVALE_TRY(try_chain(format7_context, [&] { return format7_size(camera.handle(), m.mode, &w, &h); }));
    } else {
        ORVALE_TRY(try_chain("while calling dc1394_get_image_size_from_video_mode", [&] {
            return dc1394_get_image_size_from_video_mode(camera.handle(), m.mode, &w, &h);
        }));
    }
    return std::pair{w, h};
}

}  // namespace

// ---- Context ------------------------------------------------------------------------------

Result<Dc1394Context> Dc1394Context::create() {
    SPDLOG_LOGGER_TRACE(log(), "calling ffi::dc1394_new");
    dc1394_t* h = dc1394_new();
    // dc1394_new() reports failure only by a null pointer, so there is no status to chain and the
    // error is a plain message.
    if (h == nullptr) return orvale::fail(Error::from_str("ffi::dc1394_new() failed"));
    return Dc1394Context(h);
}

// unique_ptr calls its deleter only for a non-null handle, so neither this nor the other releases
// below test for null; a moved-from record releases nothing.
void detail::ContextFree::operator()(dc1394_t* context) const noexcept {
    SPDLOG_LOGGER_TRACE(log(), "calling ffi::dc1394_free");
    dc1394_free(context);
}

Result<Dc1394CameraList> Dc1394Context::camera_enumerate() {
    dc1394camera_list_t* list = nullptr;
    ORVALE_TRY(
        try_chain("while enumerating cameras", [&] { return dc1394_camera_enumerate(handle(), &list); }));
    // The status alone does not prove there is a list, and ids() reads through the handle without
    // a test, so a null list is refused here.
    if (list == nullptr) return orvale::fail(Error::from_str("ffi::dc1394_camera_enumerate() failed"));
    return Dc1394CameraList(list);
}

// ---- Camera list --------------------------------------------------------------------------

void detail::CameraListFree::operator()(dc1394camera_list_t* list) const noexcept {
    SPDLOG_LOGGER_TRACE(log(), "calling ffi::dc1394_camera_free_list");
    dc1394_camera_free_list(list);
}

// Copies the identifiers out, so they can be used after the list is released. An empty list gives
// an empty vector.
std::vector<CameraId> Dc1394CameraList::ids() const {
    std::vector<CameraId> out;
    out.reserve(handle_->num);
    for (std::uint32_t i = 0; i < handle_->num; ++i)
        out.push_back(CameraId{handle_->ids[i].unit, handle_->ids[i].guid});
    return out;
}

// ---- Camera -------------------------------------------------------------------------------

Result<Dc1394Camera> Dc1394Camera::create(const Dc1394Context& context, std::uint64_t guid) {
    SPDLOG_LOGGER_TRACE(log(), "calling ffi::dc1394_camera_new for {}", guid);
    // The camera is chosen by guid alone; the unit number in CameraId plays no part.
    dc1394camera_t* h = dc1394_camera_new(context.handle(), guid);
    if (h == nullptr) return orvale::fail(Error::from_str("ffi::dc1394_camera_new() failed"));
    // The record owns the camera from here on, so a failure below releases it.
    Dc1394Camera camera(h, guid);
    dc1394switch_t on_off = DC1394_OFF;
    ORVALE_TRY(try_chain("while calling ffi::dc1394_video_get_transmission()",
                         [&] { return dc1394_video_get_transmission(h, &on_off); }));
    // Recorded once, when the camera is opened; set_transmission() does not update it, so it keeps
    // telling the state found at that time.
    camera.transmission_at_open_ = static_cast<Switch>(on_off);
    return camera;
}

// The guid is stored in the deleter, so it moves along with the handle and serves both this trace
// record and Dc1394Camera::guid().
void detail::CameraFree::operator()(dc1394camera_t* camera) const noexcept {
    SPDLOG_LOGGER_TRACE(log(), "calling ffi::dc1394_camera_free for {}", guid);
    dc1394_camera_free(camera);
}

Result<std::string> Dc1394Camera::model() const { return camera_text(handle_->model); }
Result<std::string> Dc1394Camera::vendor() const { return camera_text(handle_->vendor); }

Result<std::pair<std::uint32_t, std::uint32_t>> Dc1394Camera::image_position() const {
    const Mode m = ORVALE_TRY(current_mode(*this));
    // A fixed mode has no movable region, so the origin is returned without a further query.
    if (!m.format7) return std::pair<std::uint32_t, std::uint32_t>{0, 0};
    std::uint32_t left = 0, top = 0;
    ORVALE_TRY(try_chain("while calling dc1394_format7_get_image_position",
                         [&] { return dc1394_format7_get_image_position(handle(), m.mode, &left, &top); }));
    return std::pair{left, top};
}

Result<void> Dc1394Camera::set_roi(std::uint32_t left, std::uint32_t top, std::uint32_t width,
                                   std::uint32_t height) {
    // libdc1394 takes these as signed numbers and reads negatives as requests for special sizes.
    for (std::uint32_t v : {left, top, width, height}) {
        // The largest value let through is 2147483647; 2147483648 would turn negative in the casts
        // below. The check comes before any camera access, so a refused region leaves the camera
        // untouched.
        if (v > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
            return orvale::fail(Error::from_string("ROI value out of range: " + std::to_string(v)));
        }
    }
    const Mode m = ORVALE_TRY(current_mode(*this));
    if (!m.format7) return orvale::fail(Error::from_str("cannot set ROI in non-format7 mode"));
    // The set call takes coding and packet size together with the region, so both are read first
    // and passed back as they are. A failure in either read returns before anything is changed.
    ColorCoding coding = ORVALE_TRY(color_coding());
    std::uint32_t packet_size = 0;
    ORVALE_TRY(try_chain("while calling dc1394_format7_get_packet_size",
                         [&] { return dc1394_format7_get_packet_size(handle(), m.mode, &packet_size); }));
    ORVALE_TRY(try_chain("while calling dc1394_format7_set_roi", [&] {
        return dc1394_format7_set_roi(handle(), m.mode, static_cast<dc1394color_coding_t>(coding),
                                      static_cast<std::int32_t>(packet_size), static_cast<std::int32_t>(left),
                                      static_cast<std::int32_t>(top), static_cast<std::int32_t>(width),
                                      static_cast<std::int32_t>(height));
    }));
    return {};
}

Result<std::pair<std::uint32_t, std::uint32_t>> Dc1394Camera::image_size() const {
    // Differs from max_image_size() only for Format_7: this gives the current region's size, the
    // other the largest the mode allows. In a fixed mode both return the same size.
    return mode_size(*this, "while calling dc1394_format7_get_image_size", dc1394_format7_get_image_size);
}

Result<std::pair<std::uint32_t, std::uint32_t>> Dc1394Camera::max_image_size() const {
    return mode_size(*this, "while calling dc1394_format7_get_max_image_size",
                     dc1394_format7_get_max_image_size);
}

Result<ColorCoding> Dc1394Camera::color_coding() const {
    const Mode m = ORVALE_TRY(current_mode(*this));
    dc1394color_coding_t coding{};
    if (m.format7) {
        ORVALE_TRY(try_chain("while calling dc1394_format7_get_color_coding",
                             [&] { return dc1394_format7_get_color_coding(handle(), m.mode, &coding); }));
    } else {
        // A fixed mode implies its coding, so it is looked up from the mode instead of being read
        // from the Format_7 registers.
        ORVALE_TRY(try_chain("while calling dc1394_get_color_coding_from_video_mode", [&] {
            return dc1394_get_color_coding_from_video_mode(handle(), m.mode, &coding);
        }));
    }
    return static_cast<ColorCoding>(coding);
}

Result<void> Dc1394Camera::set_color_coding(ColorCoding coding) {
    const Mode m = ORVALE_TRY(current_mode(*this));
    // A fixed mode's coding is part of the mode, so there it can be changed only by choosing
    // another mode with set_video_mode().
    if (!m.format7) return orvale::fail(Error::from_str("cannot set color coding unless in format7 mode"));
    ORVALE_TRY(try_chain("while calling dc1394_format7_set_color_coding", [&] {
        return dc1394_format7_set_color_coding(handle(), m.mode, static_cast<dc1394color_coding_t>(coding));
    }));
    return {};
}

Result<ColorFilter> Dc1394Camera::color_filter() const {
    const Mode m = ORVALE_TRY(current_mode(*this));
    if (!m.format7) {
        return orvale::fail(
            Error::from_str("libdc1394 does not allow checking color filter unless in format7 mode"));
    }
    dc1394color_filter_t filter{};
    ORVALE_TRY(try_chain("while calling dc1394_format7_get_color_filter",
                         [&] { return dc1394_format7_get_color_filter(handle(), m.mode, &filter); }));
    return static_cast<ColorFilter>(filter);
}

Result<std::vector<ColorCoding>> Dc1394Camera::color_codings() const {
    const Mode m = ORVALE_TRY(current_mode(*this));
    if (!m.format7) {
        // A fixed mode offers exactly one coding, its own, so callers get a list of one and need
        // not treat the two kinds of mode differently.
        ColorCoding only = ORVALE_TRY(color_coding());
        return std::vector<ColorCoding>{only};
    }
    dc1394color_codings_t record;
    // Clears the count as well as the array, so the loop below never works from indeterminate
    // values.
    std::memset(&record, 0, sizeof record);
    ORVALE_TRY(try_chain("while calling dc1394_format7_get_color_codings",
                         [&] { return dc1394_format7_get_color_codings(handle(), m.mode, &record); }));
    std::vector<ColorCoding> out;
    // The array inside the record holds DC1394_COLOR_CODING_NUM entries, so the reported count is
    // capped there to keep the loop within it.
    std::uint32_t n = std::min<std::uint32_t>(record.num, DC1394_COLOR_CODING_NUM);
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(static_cast<ColorCoding>(record.codings[i]));
    return out;
}

// The root of the mode-dependent methods, through current_mode(). It must not call them in turn,
// or the calls would never end.
Result<VideoMode> Dc1394Camera::video_mode() const {
    dc1394video_mode_t mode{};
    ORVALE_TRY(try_chain("while getting video mode", [&] { return dc1394_video_get_mode(handle(), &mode); }));
    return static_cast<VideoMode>(mode);
}

// The number is passed on unchecked and the library judges it. Afterwards the size, position and
// coding methods answer for the new mode, so values read earlier no longer apply.
Result<void> Dc1394Camera::set_video_mode(VideoMode mode) {
    ORVALE_TRY(try_chain("while setting video mode", [&] {
        return dc1394_video_set_mode(handle(), static_cast<dc1394video_mode_t>(mode));
    }));
    return {};
}

Result<void> Dc1394Camera::set_transmission(Switch on_off) {
    ORVALE_TRY(try_chain("while calling ffi::dc1394_video_set_transmission()", [&] {
        return dc1394_video_set_transmission(handle(), static_cast<dc1394switch_t>(on_off));
    }));
    return {};
}

// A double holds every unsigned 32-bit integer exactly, so nothing is lost in the conversion.
Result<double> Dc1394Camera::feature_value(Feature feature) const {
    std::uint32_t value = 0;
    ORVALE_TRY(try_chain("while getting feature value", [&] {
        return dc1394_feature_get_value(handle(), static_cast<dc1394feature_t>(feature), &value);
    }));
    return static_cast<double>(value);
}

Result<std::pair<double, double>> Dc1394Camera::feature_boundaries(Feature feature) const {
    std::uint32_t min = 0, max = 0;
    ORVALE_TRY(try_chain("while getting feature boundaries", [&] {
        return dc1394_feature_get_boundaries(handle(), static_cast<dc1394feature_t>(feature), &min, &max);
    }));
    // The minimum comes first, then the maximum.
    return std::pair{static_cast<double>(min), static_cast<double>(max)};
}

// The value is limited to the 32-bit range only, not to feature_boundaries(); a caller who wants
// it inside the feature's limits has to compare first.
Result<void> Dc1394Camera::set_feature_value(Feature feature, double value) {
    ORVALE_TRY(try_chain("while setting feature value", [&] {
        return dc1394_feature_set_value(handle(), static_cast<dc1394feature_t>(feature),
                                        feature_register_value(value));
    }));
    return {};
}

Result<grabline::AutoMode> Dc1394Camera::feature_mode(Feature feature) const {
    dc1394feature_mode_t mode{};
    ORVALE_TRY(try_chain("while calling dc1394_feature_get_mode", [&] {
        return dc1394_feature_get_mode(handle(), static_cast<dc1394feature_t>(feature), &mode);
    }));
    switch (mode) {
        case DC1394_FEATURE_MODE_MANUAL:
            return grabline::AutoMode::Off;
        case DC1394_FEATURE_MODE_ONE_PUSH_AUTO:
            return grabline::AutoMode::Once;
        case DC1394_FEATURE_MODE_AUTO:
            return grabline::AutoMode::Continuous;
    }
    // There is no default label above, so a mode outside the three falls through to this error
    // instead of being passed off as one of them.
    return orvale::fail(Error::from_string("unknown feature mode " + std::to_string(static_cast<int>(mode))));
}

Result<void> Dc1394Camera::set_feature_mode(Feature feature, grabline::AutoMode mode) {
    ORVALE_TRY(try_chain("while calling dc1394_feature_set_mode", [&] {
        return dc1394_feature_set_mode(handle(), static_cast<dc1394feature_t>(feature),
                                       to_feature_mode(mode));
    }));
    return {};
}

// Asks for the power of the trigger feature, so the answer says whether triggering is switched on,
// not which trigger mode is set.
Result<Switch> Dc1394Camera::trigger_power() const {
    dc1394switch_t on_off = DC1394_OFF;
    ORVALE_TRY(try_chain("while calling dc1394_feature_get_power", [&] {
        return dc1394_feature_get_power(handle(), DC1394_FEATURE_TRIGGER, &on_off);
    }));
    return static_cast<Switch>(on_off);
}

Result<void> Dc1394Camera::set_trigger_mode(grabline::TriggerMode) {
    return orvale::fail(Error::from_str("not yet implemented"));
}

Result<grabline::TriggerSelector> Dc1394Camera::trigger_selector() const {
    return grabline::TriggerSelector::FrameStart;
}

Result<void> Dc1394Camera::set_trigger_selector(grabline::TriggerSelector) {
    return orvale::fail(Error::from_str("not yet implemented"));
}

// Has to succeed before capture_dequeue() can deliver frames; capture_stop() ends the capture and
// gives up the DMA buffers. The count is handed to the library as given.
Result<void> Dc1394Camera::capture_setup(std::uint32_t num_dma_buffers) {
    ORVALE_TRY(try_chain("while calling ffi::dc1394_capture_setup()", [&] {
        return dc1394_capture_setup(handle(), num_dma_buffers, DC1394_CAPTURE_FLAGS_DEFAULT);
    }));
    return {};
}

Result<void> Dc1394Camera::capture_stop() {
    ORVALE_TRY(
        try_chain("while calling ffi::dc1394_capture_stop()", [&] { return dc1394_capture_stop(handle()); }));
    return {};
}

Result<DequeuedFrame> Dc1394Camera::capture_dequeue(CapturePolicy policy) {
    dc1394video_frame_t* frame = nullptr;
    ORVALE_TRY(try_chain("while calling ffi::dc1394_capture_dequeue()", [&] {
        return dc1394_capture_dequeue(handle(), static_cast<dc1394capture_policy_t>(policy), &frame);
    }));
    // Success can come without a frame, as when the polling policy finds none ready. That is
    // reported as an error too, so a new DequeuedFrame always holds a buffer, and polling callers
    // must expect this error in normal running.
    if (frame == nullptr) return orvale::fail(Error::from_str("ffi::dc1394_capture_dequeue() failed"));
    // The frame keeps the library's camera pointer rather than a reference to this record, so
    // moving the Dc1394Camera does not disturb frames already dequeued.
    return DequeuedFrame(handle(), frame);
}

// The library returns a descriptor here and not a status, so the number is passed through without
// a Result or a trace record.
int Dc1394Camera::capture_fileno() const { return dc1394_capture_get_fileno(handle()); }

// ---- Dequeued frame -----------------------------------------------------------------------

void detail::FrameEnqueue::operator()(dc1394video_frame_t* frame) const noexcept {
    (void)enqueue(camera, frame);
}

Result<void> DequeuedFrame::release() {
    // A second call, or one on a moved-from record, succeeds and does nothing.
    if (!frame_) return {};
    // Ownership is given up as part of the call, so even a refused buffer is not enqueued again by
    // the destructor. The deleter, and the camera pointer in it, stays in place when the pointer
    // is released.
    return enqueue(frame_.get_deleter().camera, frame_.release());
}

// This and the accessors below read through the frame pointer, so they may be called only before
// release(). The image is not copied: the pointer leads into the DMA buffer, which the library may
// fill again once it is handed back.
const std::uint8_t* DequeuedFrame::image() const { return frame_->image; }
std::uint64_t DequeuedFrame::total_bytes() const { return frame_->total_bytes; }
std::pair<std::uint32_t, std::uint32_t> DequeuedFrame::size() const {
    return {frame_->size[0], frame_->size[1]};
}
std::pair<std::uint32_t, std::uint32_t> DequeuedFrame::position() const {
    return {frame_->position[0], frame_->position[1]};
}
ColorCoding DequeuedFrame::color_coding() const { return static_cast<ColorCoding>(frame_->color_coding); }
ColorFilter DequeuedFrame::color_filter() const { return static_cast<ColorFilter>(frame_->color_filter); }
bool DequeuedFrame::little_endian() const { return frame_->little_endian == DC1394_TRUE; }
std::uint32_t DequeuedFrame::stride() const { return frame_->stride; }

// ---- FORCE_RAW8 ---------------------------------------------------------------------------

Result<bool> parse_force_raw8(std::string_view text) {
    // Parsing as an 8-bit number makes "256" an error rather than a value that is merely not 1.
    auto value = orvale::parse_unsigned<std::uint8_t>(text);
    if (!value) return orvale::fail(Error::from_kind(value.error()));
    // "1" and "+1" give true; other numbers in range, such as "0" or "2", give false without an
    // error.
    return *value == 1;
}

Result<bool> force_raw8() {
    // Evaluated once per process; concurrent first calls wait for that one evaluation.
    static const Result<bool> outcome = []() -> Result<bool> {
        const char* text = std::getenv("FORCE_RAW8");
        // An unset variable means false, not an error.
        if (text == nullptr) return false;
        // Text that is not valid UTF-8 counts as unset, whereas valid text that is not a number in
        // range is an error from the parser.
        if (orvale::check_utf8(text)) return false;
        return parse_force_raw8(text);
    }();
    // Returns a copy of the stored outcome, be it a value or an error; changing the variable after
    // the first call has no effect in this process.
    return outcome;
}

}  // namespace dc1394
