// The control interface that tests use to shape the simulated bus.
#include <cstring>

#include "sim.h"

using namespace sim;

namespace {

// Gives null for a negative index or one at or past the end, which callers turn into their own
// error value. The result is a bare pointer into s.devices, so it must be used while the caller
// still holds s.mutex.
Device* device_at(State& s, int camera) {
    if (camera < 0 || static_cast<size_t>(camera) >= s.devices.size()) return nullptr;
    return s.devices[static_cast<size_t>(camera)].get();
}

// Builds a feature that is present, switched on and in manual mode, and that can take absolute
// values but has absolute control off. A feature that differs, such as the trigger below, is
// corrected field by field afterwards.
sim_dc1394_feature make_feature(uint32_t id, uint32_t value, uint32_t min, uint32_t max, float abs_value,
                                float abs_min, float abs_max) {
    sim_dc1394_feature f{};
    f.id = id;
    f.available = 1;
    f.value = value;
    f.min = min;
    f.max = max;
    f.mode = DC1394_FEATURE_MODE_MANUAL;
    f.num_modes = 3;
    f.modes[0] = DC1394_FEATURE_MODE_MANUAL;
    f.modes[1] = DC1394_FEATURE_MODE_AUTO;
    f.modes[2] = DC1394_FEATURE_MODE_ONE_PUSH_AUTO;
    f.on_off_capable = 1;
    f.is_on = 1;
    f.absolute_capable = 1;
    f.abs_control = 0;
    f.abs_value = abs_value;
    f.abs_min = abs_min;
    f.abs_max = abs_max;
    return f;
}

}  // namespace

extern "C" {

void sim_dc1394_reset(void) {
    auto& s = state();
    // Declared outside the locked block so that the producers are destroyed, and their threads
    // joined, after the mutex is released. Producer threads take the same mutex to deliver frames,
    // so joining them under it could deadlock.
    std::vector<std::unique_ptr<Producer>> to_join;
    {
        std::lock_guard lock(s.mutex);
        clear_bus(s, to_join);
        s.quiet_close = false;
        s.rules.clear();
        s.log.clear();
        s.log_text = true;
        s.counts.clear();
        publish_state(s);
    }
    release_held_write_ends();
}

int sim_dc1394_configure_from_env(void) {
    // This must run before the lock below, because it locks the same non-recursive mutex. It also
    // means that a configuration error leaves the bus empty instead of keeping the earlier
    // cameras.
    sim_dc1394_reset();
    EnvConfig config;
    read_env_config(config);
    if (!config.error.empty()) {
        std::fprintf(stderr, "orvale-sim: %s; no camera is simulated\n", config.error.c_str());
        return -1;
    }
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.log_text = config.call_log_text;
    s.rules = config.rules;
    for (const auto& camera : config.cameras) add_device(s, camera);
    publish_state(s);
    // The result is the number of cameras added, so 0 is a valid outcome and differs from the -1
    // of a bad configuration.
    return static_cast<int>(s.devices.size());
}

void sim_dc1394_camera_init(sim_dc1394_camera* camera) {
    *camera = sim_dc1394_camera{};
    camera->guid = 1;
    camera->unit = 0;
    camera->vendor = "Orvale";
    camera->model = "Sim Camera";
    camera->max_width = 640;
    camera->max_height = 480;
    camera->color_coding = DC1394_COLOR_CODING_MONO8;
    camera->color_filter = DC1394_COLOR_FILTER_RGGB;
    camera->little_endian = 0;
    camera->num_color_codings = 3;
    camera->color_codings[0] = DC1394_COLOR_CODING_MONO8;
    camera->color_codings[1] = DC1394_COLOR_CODING_MONO16;
    camera->color_codings[2] = DC1394_COLOR_CODING_RAW8;
    camera->video_mode = DC1394_VIDEO_MODE_FORMAT7_0;
    camera->transmission = 0;
    camera->iso_speed = DC1394_ISO_SPEED_400;
    camera->frame_rate = 0.0;
    camera->num_features = 3;
    camera->features[0] = make_feature(DC1394_FEATURE_SHUTTER, 100, 1, 4095, 0.01f, 0.00001f, 1.0f);
    camera->features[1] = make_feature(DC1394_FEATURE_GAIN, 0, 0, 48, 0.0f, 0.0f, 24.0f);
    // The trigger starts from the common template, and the lines below narrow it: it is off, has
    // no absolute control, and offers manual mode alone. The unused mode slots are zeroed to agree
    // with num_modes.
    camera->features[2] = make_feature(DC1394_FEATURE_TRIGGER, 0, 0, 0, 0.0f, 0.0f, 0.0f);
    camera->features[2].is_on = 0;
    camera->features[2].absolute_capable = 0;
    camera->features[2].num_modes = 1;
    camera->features[2].modes[1] = 0;
    camera->features[2].modes[2] = 0;
    camera->trigger.mode = DC1394_TRIGGER_MODE_0;
    camera->trigger.source = DC1394_TRIGGER_SOURCE_0;
    camera->trigger.polarity = DC1394_TRIGGER_ACTIVE_LOW;
    camera->trigger.polarity_capable = 1;
}

int sim_dc1394_add_camera(const sim_dc1394_camera* camera) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const int index = add_device(s, *camera);
    publish_state(s);
    // This index is what the other functions here take as their camera argument.
    return index;
}

int sim_dc1394_camera_count(void) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<int>(s.devices.size());
}

int sim_dc1394_set_feature(int camera, const sim_dc1394_feature* feature) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto* device = device_at(s, camera);
    // Both bounds are valid ids. The array is indexed by the distance from DC1394_FEATURE_MIN, so
    // the lowest id lands in slot 0 and an id below it would wrap to a huge index.
    if (!device || feature->id < DC1394_FEATURE_MIN || feature->id > DC1394_FEATURE_MAX) return -1;
    // The whole record is replaced as given, including the current value and the mode list.
    // Nothing is merged with the old record, so a caller changing one field should start from
    // sim_dc1394_get_feature.
    device->features[feature->id - DC1394_FEATURE_MIN] = *feature;
    publish_state(s);
    return 0;
}

int sim_dc1394_get_feature(int camera, uint32_t id, sim_dc1394_feature* out) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto* device = device_at(s, camera);
    if (!device || id < DC1394_FEATURE_MIN || id > DC1394_FEATURE_MAX) return -1;
    *out = device->features[id - DC1394_FEATURE_MIN];
    return 0;
}

int sim_dc1394_set_trigger(int camera, const sim_dc1394_trigger* trigger) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto* device = device_at(s, camera);
    if (!device) return -1;
    device->trigger = *trigger;
    publish_state(s);
    return 0;
}

int sim_dc1394_get_trigger(int camera, sim_dc1394_trigger* out) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto* device = device_at(s, camera);
    if (!device) return -1;
    *out = device->trigger;
    return 0;
}

int sim_dc1394_set_frame_format(int camera, uint32_t color_filter, int little_endian) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto* device = device_at(s, camera);
    if (!device) return -1;
    device->filter = static_cast<dc1394color_filter_t>(color_filter);
    device->little_endian = little_endian != 0;
    return 0;
}

int sim_dc1394_push_frame(int camera, const void* data, size_t size) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto* device = device_at(s, camera);
    if (!device) return SIM_DC1394_NO_SUCH_CAMERA;
    return store_frame(s, *device, data, size);
}

size_t sim_dc1394_frame_bytes(int camera) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto* device = device_at(s, camera);
    // A result of 0 covers both a bad index and a camera with no capture set up.
    if (!device || !device->capture) return 0;
    return device->capture->image_bytes;
}

int sim_dc1394_get_state(int camera, sim_dc1394_camera_state* out) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto* device = device_at(s, camera);
    if (!device) return -1;
    *out = sim_dc1394_camera_state{};
    out->handles_open = device->handles_open;
    out->video_mode = device->video_mode;
    out->color_coding = device->coding;
    out->left = device->left;
    out->top = device->top;
    out->width = device->width;
    out->height = device->height;
    out->packet_size = device->packet_size;
    out->transmission = device->transmission ? 1 : 0;
    out->iso_speed = device->iso_speed;
    // Without a capture the fields filled in this block keep the zeros from the clearing above, so
    // capture_running is 0 and the counters are 0 too.
    if (const auto* capture = device->capture.get()) {
        out->capture_running = 1;
        out->num_buffers = static_cast<uint32_t>(capture->buffers.size());
        out->buffers_filled = static_cast<uint32_t>(capture->filled.size());
        for (const auto& buffer : capture->buffers) {
            // A buffer is Held from dc1394_capture_dequeue until dc1394_capture_enqueue hands it
            // back, so this counts frames the client has not returned.
            if (buffer->use == Buffer::Use::Held) ++out->buffers_held;
        }
        out->frames_delivered = capture->delivered;
        out->frames_dropped = capture->dropped;
    }
    return 0;
}

void sim_dc1394_inject_failure(const char* function, unsigned nth, int status) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Rules are appended, so several can be pending at once, also for the same function. The
    // status may be SIM_DC1394_SUCCESS_WITHOUT_RESULT, which makes a call report success without
    // doing its work.
    s.rules.push_back(Rule{function, nth, status, 0, {}});
}

void sim_dc1394_clear_failures(void) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.rules.clear();
}

// Copies as much of the log as fits and returns its full length without the terminator. With a log
// of 10 characters and a size of 4, three characters and a NUL are written and 10 is returned.
// With size 0 the buffer is not touched, so a caller can ask for the length first and then
// allocate one byte more.
size_t sim_dc1394_call_log(char* buf, size_t size) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (size > 0) {
        const size_t n = std::min(size - 1, s.log.size());
        std::memcpy(buf, s.log.data(), n);
        buf[n] = '\0';
    }
    return s.log.size();
}

void sim_dc1394_clear_call_log(void) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.log.clear();
    // The per-function counts go together with the text, while injected failure rules stay in
    // place.
    s.counts.clear();
}

size_t sim_dc1394_call_count(const char* function) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The lookup does not insert, so asking about a function that was not called gives 0 and
    // leaves the table as it was.
    auto it = s.counts.find(std::string_view(function));
    return it == s.counts.end() ? 0 : it->second;
}

void sim_dc1394_set_quiet_close(int on) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.quiet_close = on != 0;
}

// Adds up the contexts, camera lists and camera handles not yet freed. One context, one list and
// two open cameras give 4, and 0 means the client has released everything it was given.
int sim_dc1394_open_handles(void) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<int>(s.contexts.size() + s.lists.size() + s.handles.size());
}

}  // extern "C"
