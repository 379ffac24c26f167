// The libdc1394 functions the simulation stands in for. Each one logs itself,
// checks the handle it was given, applies an injected failure, and then acts on
// the simulated camera the way the Linux back-end of libdc1394 does.
#include <unistd.h>

#include <cstring>
#include <string>

#include "sim.h"

using namespace sim;

namespace {

// One exported call: holds the state's mutex, and joins stopped producer
// threads only after the mutex is released (they take it to deliver frames).
struct Call {
    // The order of the members matters: the lock is built from s, so s has to be initialized
    // first.
    State& s = state();
    std::unique_lock<std::mutex> lock{s.mutex};
    std::vector<std::unique_ptr<Producer>> to_join;

    ~Call() {
        // The explicit unlock is needed because members are destroyed in reverse order: to_join
        // would otherwise go before the lock, and the threads would be joined with the mutex still
        // held.
        lock.unlock();
        to_join.clear();
    }
};

// Formats one logged argument with a leading space, so pieces can be joined directly: a guid of 1
// gives " guid=1". Callers cast enums to long long and widen uint32_t to uint64_t, because a plain
// uint32_t would match the three overloads equally well and not compile.
std::string arg(const char* key, long long value) {
    return std::string(" ") + key + "=" + std::to_string(value);
}
std::string arg(const char* key, uint64_t value) {
    return std::string(" ") + key + "=" + std::to_string(value);
}
// std::to_string prints a double with six decimals, so 0.01 is logged as 0.010000 and a value
// below half a millionth shows up as 0.000000.
std::string arg(const char* key, double value) {
    return std::string(" ") + key + "=" + std::to_string(value);
}

// Turns the status of an injected failure into what the caller sees. The special status becomes
// DC1394_SUCCESS although the body is skipped, so the caller gets a success whose output arguments
// were not filled in by it.
dc1394error_t injected(int status) {
    return status == SIM_DC1394_SUCCESS_WITHOUT_RESULT ? DC1394_SUCCESS : static_cast<dc1394error_t>(status);
}

// Runs `body(call, handle, device)` for a call on a camera handle, after the
// checks every camera call shares.
template <class Body>
dc1394error_t on_camera(const char* name, const dc1394camera_t* camera, const std::string& args,
                        Body&& body) {
    Call call;
    auto& s = call.s;
    // The handle is looked up by address, and nothing is read through the caller's pointer, so a
    // freed or made-up pointer ends in a misuse entry and an error.
    auto it = s.handles.find(camera);
    if (it == s.handles.end()) {
        log_misuse(s, std::string(name) + " on an unknown handle");
        return DC1394_CAMERA_NOT_INITIALIZED;
    }
    Handle& handle = *it->second;
    // Logged after the lookup because the guid comes from the handle. A call on an unknown handle
    // therefore appears as misuse and not as a normal call.
    log_call(s, std::string(name) + arg("guid", handle.pub.guid) + args);
    // A handle can outlive its camera: after a reset it is still known here but has no device. The
    // client can still release it with dc1394_camera_free.
    if (!handle.device) {
        log_misuse(s, std::string(name) + " on a camera removed by a reset");
        return DC1394_CAMERA_NOT_INITIALIZED;
    }
    // The failure is taken after the handle checks, so a call on a bad handle does not consult the
    // rules. It comes before the body, so an injected failure changes nothing on the camera and
    // wins over the body's own argument errors.
    if (auto status = take_failure(s, name)) return injected(*status);
    // The body runs with the mutex held. It must not lock it again, and whatever it puts in
    // call.to_join is joined when call goes out of scope.
    return body(call, handle, *handle.device);
}

// Adds the checks for calls on a single feature to those of on_camera and hands the body the
// feature's record as well. The feature number is put first in the logged arguments, ahead of the
// call's own.
template <class Body>
dc1394error_t on_feature(const char* name, const dc1394camera_t* camera, dc1394feature_t feature,
                         const std::string& args, Body&& body) {
    return on_camera(name, camera, arg("feature", (long long)feature) + args,
                     [&](Call& call, Handle& handle, Device& device) -> dc1394error_t {
                         // The range is checked before the array is indexed. This gives two
                         // different errors: an id outside the range is invalid, while a known id
                         // that this camera lacks is not supported.
                         if (feature < DC1394_FEATURE_MIN || feature > DC1394_FEATURE_MAX) {
                             return DC1394_INVALID_FEATURE;
                         }
                         auto& f = device.features[feature - DC1394_FEATURE_MIN];
                         if (!f.available) return DC1394_FUNCTION_NOT_SUPPORTED;
                         return body(call, handle, device, f);
                     });
}

// Runs `body(device)` for a Format_7 call, after the checks every camera call
// shares and a check of the mode the call names: the simulated cameras have
// Format_7 mode 0 only.
template <class Body>
dc1394error_t on_format7(const char* name, const dc1394camera_t* camera, dc1394video_mode_t video_mode,
                         const std::string& args, Body&& body) {
    return on_camera(name, camera, arg("mode", (long long)video_mode) + args,
                     [&](Call&, Handle&, Device& device) -> dc1394error_t {
                         // This runs inside on_camera, so a call with a wrong mode is still logged
                         // and can still meet an injected failure first.
                         if (video_mode != DC1394_VIDEO_MODE_FORMAT7_0) return DC1394_INVALID_VIDEO_MODE;
                         return body(device);
                     });
}

// Wraps the body of a call that changes a setting: after a success the new
// state goes to the state file, if one is asked for.
template <class Body>
auto changes(Body&& body) {
    // The pack of trailing references lets one wrapper serve both the bodies of on_camera, which
    // take a handle and a device, and those of on_feature, which also take the feature. The body
    // is captured by reference, so the wrapper has to be used within the same full expression that
    // creates it, as the callers below do, and must not be stored.
    return [&body](Call& call, auto&... rest) -> dc1394error_t {
        const dc1394error_t status = body(call, rest...);
        // Published while the call still holds the mutex, so no other call can alter the state in
        // between. A refused change publishes nothing.
        if (status == DC1394_SUCCESS) publish_state(call.s);
        return status;
    };
}

// Checks a coding against the list the camera was configured with. A camera with an empty list
// accepts none.
bool device_has_coding(const Device& device, dc1394color_coding_t coding) {
    for (uint32_t i = 0; i < device.config.num_color_codings; ++i) {
        if (device.config.color_codings[i] == static_cast<uint32_t>(coding)) return true;
    }
    return false;
}

// The simulated cameras offer every fixed video mode and Format_7 mode 0.
bool device_has_mode(dc1394video_mode_t mode) {
    // Only needed as a place for fixed_mode_info to write to; the answer is its return value.
    ModeInfo info;
    return fixed_mode_info(mode, info) || mode == DC1394_VIDEO_MODE_FORMAT7_0;
}

// Limits for dc1394_format7_set_roi, in bytes per packet. The first is both the largest size
// accepted and the answer to a request for the maximum, and the second answers a request for the
// recommended size.
constexpr uint32_t max_packet_size = 8192;
constexpr uint32_t recommended_packet_size = 4096;

}  // namespace

extern "C" {

// ---- Context and enumeration ----

dc1394_t* dc1394_new(void) {
    Call call;
    log_call(call.s, "dc1394_new");
    // The call is logged before this, so a failed attempt is in the log too. There is no error
    // code to return, so whatever status the rule carries, the caller gets null.
    if (take_failure(call.s, "dc1394_new")) return nullptr;
    auto* context = new dc1394_t;
    // The set of live contexts is what later calls check a context pointer against, without
    // reading through it.
    call.s.contexts.insert(context);
    return context;
}

void dc1394_free(dc1394_t* dc1394) {
    Call call;
    auto& s = call.s;
    // Checked before the delete, so a pointer that is not in the set is reported and left alone.
    if (!s.contexts.count(dc1394)) {
        log_misuse(s, "dc1394_free on an unknown context");
        return;
    }
    log_call(s, "dc1394_free");
    // Open cameras are reported but do not stop the context from being freed. Their handles stay
    // in s.handles and must still be released one by one.
    if (!s.handles.empty())
        log_misuse(s, "dc1394_free with " + std::to_string(s.handles.size()) + " camera(s) open");
    s.contexts.erase(dc1394);
    delete dc1394;
}

dc1394error_t dc1394_camera_enumerate(dc1394_t* dc1394, dc1394camera_list_t** list) {
    Call call;
    auto& s = call.s;
    if (!s.contexts.count(dc1394)) {
        log_misuse(s, "dc1394_camera_enumerate on an unknown context");
        return DC1394_INVALID_ARGUMENT_VALUE;
    }
    log_call(s, "dc1394_camera_enumerate");
    *list = nullptr;
    // The output is already null here, so after an injected failure, including a success without
    // result, the caller holds a null list and not an old pointer.
    if (auto status = take_failure(s, "dc1394_camera_enumerate")) return injected(*status);
    auto* result = new dc1394camera_list_t{};
    result->num = static_cast<uint32_t>(s.devices.size());
    // With no cameras the call still succeeds and returns a list with num 0 and null ids. The
    // delete[] in dc1394_camera_free_list accepts that null.
    result->ids = result->num ? new dc1394camera_id_t[result->num] : nullptr;
    for (uint32_t i = 0; i < result->num; ++i) {
        result->ids[i].guid = s.devices[i]->config.guid;
        result->ids[i].unit = s.devices[i]->config.unit;
    }
    // Registered so that dc1394_camera_free_list can recognize it and sim_dc1394_open_handles can
    // count it.
    s.lists.insert(result);
    *list = result;
    return DC1394_SUCCESS;
}

void dc1394_camera_free_list(dc1394camera_list_t* list) {
    Call call;
    auto& s = call.s;
    // Membership is tested before the list is read, because list->ids of an unknown pointer cannot
    // be trusted. The entry is erased before the delete so that no dead address stays in the set.
    if (!s.lists.count(list)) {
        log_misuse(s, "dc1394_camera_free_list on an unknown list");
        return;
    }
    log_call(s, "dc1394_camera_free_list");
    s.lists.erase(list);
    delete[] list->ids;
    delete list;
}

// ---- Cameras ----

dc1394camera_t* dc1394_camera_new(dc1394_t* dc1394, uint64_t guid) {
    Call call;
    auto& s = call.s;
    if (!s.contexts.count(dc1394)) {
        log_misuse(s, "dc1394_camera_new on an unknown context");
        return nullptr;
    }
    log_call(s, "dc1394_camera_new" + arg("guid", guid));
    // As in dc1394_new, an injected status of whatever kind shows up as null.
    if (take_failure(s, "dc1394_camera_new")) return nullptr;
    // Several units of one camera share its guid. Each opening takes the
    // first of them that is not open yet, in enumeration order, so that tests
    // can tell the units apart; once all are open, the first one is taken again.
    std::shared_ptr<Device> device;
    for (const auto& d : s.devices) {
        if (d->config.guid != guid) continue;
        // Remembers the first match as the fallback. With units A and B sharing a guid, the first
        // opening takes A, the second skips A because it is open and takes B, and a third finds
        // both open and gets A again.
        if (!device) device = d;
        if (d->handles_open == 0) {
            device = d;
            break;
        }
    }
    // No camera on the bus has this guid. The call has been logged, but no handle was made and no
    // count changed.
    if (!device) return nullptr;

    auto handle = std::make_unique<Handle>();
    // The handle shares ownership of the device, and two handles may refer to the same one, so
    // settings made through one are seen through the other.
    handle->device = device;
    handle->vendor = device->vendor;
    handle->model = device->model;
    auto& pub = handle->pub;
    pub.guid = guid;
    pub.unit = device->config.unit;
    pub.iidc_version = DC1394_IIDC_VERSION_1_31;
    // The public struct points into strings held by the handle, so these names stay valid until
    // dc1394_camera_free. The null flags give a camera whose vendor or model pointer is null, a
    // case clients have to cope with.
    pub.vendor = device->vendor_null ? nullptr : handle->vendor.data();
    pub.model = device->model_null ? nullptr : handle->model.data();
    pub.bmode_capable = DC1394_TRUE;
    pub.one_shot_capable = DC1394_TRUE;
    pub.multi_shot_capable = DC1394_TRUE;
    pub.can_switch_on_off = DC1394_TRUE;
    // Balanced by the decrement in dc1394_camera_free. The search above relies on this count to
    // tell open units from closed ones.
    ++device->handles_open;
    // Taken before the handle is moved into the map. Moving the unique_ptr does not move the
    // Handle itself, so this address stays good as the map's key, as the client's pointer, and for
    // the name pointers set above.
    auto* result = &handle->pub;
    s.handles.emplace(result, std::move(handle));
    return result;
}

void dc1394_camera_free(dc1394camera_t* camera) {
    Call call;
    auto& s = call.s;
    auto it = s.handles.find(camera);
    if (it == s.handles.end()) {
        log_misuse(s, "dc1394_camera_free on an unknown handle");
        return;
    }
    // The guid may be read through the caller's pointer here because the lookup has just shown
    // that it is a live handle.
    log_call(s, "dc1394_camera_free" + arg("guid", camera->guid));
    if (s.contexts.empty()) log_misuse(s, "dc1394_camera_free after its context was freed");
    // The device is null if a reset removed the camera. The handle is then just erased, with no
    // capture to stop and no count to lower.
    if (auto& device = it->second->device) {
        // Freeing a camera ends the capture it set up, as libdc1394 does.
        if (device->capture && device->capture->handle == camera) stop_capture(s, *device, call.to_join);
        // When this reaches 0 the unit counts as closed, and dc1394_camera_new prefers it again
        // over units that are open.
        --device->handles_open;
    }
    // Comes last, because the device reference used above lives inside the handle that this
    // destroys. From here on the client's pointer is unknown to on_camera.
    s.handles.erase(it);
}

// ---- Video modes and transmission ----

dc1394error_t dc1394_video_get_mode(dc1394camera_t* camera, dc1394video_mode_t* video_mode) {
    // Like the other getters built on on_camera, this writes its output in the body alone. After
    // an error or an injected failure the caller's variable keeps its old value.
    return on_camera("dc1394_video_get_mode", camera, "", [&](Call&, Handle&, Device& device) {
        *video_mode = device.video_mode;
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_video_set_mode(dc1394camera_t* camera, dc1394video_mode_t video_mode) {
    return on_camera("dc1394_video_set_mode", camera, arg("mode", (long long)video_mode),
                     [&](Call&, Handle&, Device& device) {
                         // Fixed modes and Format_7 mode 0 pass; other Format_7 modes are refused
                         // and the current mode stays.
                         if (!device_has_mode(video_mode)) return DC1394_INVALID_VIDEO_MODE;
                         // Just the mode number changes. The coding, region and packet size kept
                         // for Format_7 are left alone, so they are still there when the client
                         // returns to that mode.
                         device.video_mode = video_mode;
                         return DC1394_SUCCESS;
                     });
}

dc1394error_t dc1394_video_get_transmission(dc1394camera_t* camera, dc1394switch_t* pwr) {
    return on_camera("dc1394_video_get_transmission", camera, "", [&](Call&, Handle&, Device& device) {
        *pwr = device.transmission ? DC1394_ON : DC1394_OFF;
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_video_set_transmission(dc1394camera_t* camera, dc1394switch_t pwr) {
    return on_camera("dc1394_video_set_transmission", camera, arg("on", (long long)pwr),
                     [&](Call&, Handle&, Device& device) {
                         // A C caller can pass any integer as the enum, so values other than the
                         // two switch positions are refused before being reduced to a bool.
                         if (pwr != DC1394_ON && pwr != DC1394_OFF) return DC1394_INVALID_ARGUMENT_VALUE;
                         device.transmission = pwr == DC1394_ON;
                         return DC1394_SUCCESS;
                     });
}

dc1394error_t dc1394_video_get_iso_speed(dc1394camera_t* camera, dc1394speed_t* speed) {
    return on_camera("dc1394_video_get_iso_speed", camera, "", [&](Call&, Handle&, Device& device) {
        *speed = static_cast<dc1394speed_t>(device.iso_speed);
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_video_set_iso_speed(dc1394camera_t* camera, dc1394speed_t speed) {
    return on_camera("dc1394_video_set_iso_speed", camera, arg("speed", (long long)speed),
                     [&](Call&, Handle&, Device& device) {
                         // Both ends of the range are accepted, and a refused speed leaves the
                         // current one in place.
                         if (speed < DC1394_ISO_SPEED_MIN || speed > DC1394_ISO_SPEED_MAX) {
                             return DC1394_INVALID_ISO_SPEED;
                         }
                         device.iso_speed = speed;
                         return DC1394_SUCCESS;
                     });
}

// ---- Video mode helpers ----

dc1394bool_t dc1394_is_video_mode_scalable(dc1394video_mode_t video_mode) {
    // A pure question about the mode number. It takes no camera, so it neither locks the state nor
    // logs itself, and no failure can be injected into it.
    return is_format7(video_mode) ? DC1394_TRUE : DC1394_FALSE;
}

dc1394error_t dc1394_get_image_size_from_video_mode(dc1394camera_t* camera, dc1394video_mode_t video_mode,
                                                    uint32_t* width, uint32_t* height) {
    return on_camera("dc1394_get_image_size_from_video_mode", camera, arg("mode", (long long)video_mode),
                     [&](Call&, Handle&, Device& device) {
                         // A scalable mode has no size of its own, so the answer is the camera's
                         // current region: after the region is set to 320 by 240, this returns 320
                         // and 240. The mode asked about need not be the one the camera is in.
                         if (is_format7(video_mode)) {
                             if (video_mode != DC1394_VIDEO_MODE_FORMAT7_0) return DC1394_INVALID_VIDEO_MODE;
                             *width = device.width;
                             *height = device.height;
                             return DC1394_SUCCESS;
                         }
                         // EXIF images have no fixed size that the mode number could tell, so this
                         // is a plain failure and not an invalid mode.
                         if (video_mode == DC1394_VIDEO_MODE_EXIF) return DC1394_FAILURE;
                         ModeInfo info;
                         if (!fixed_mode_info(video_mode, info)) return DC1394_INVALID_VIDEO_MODE;
                         *width = info.width;
                         *height = info.height;
                         return DC1394_SUCCESS;
                     });
}

dc1394error_t dc1394_get_color_coding_from_video_mode(dc1394camera_t* camera, dc1394video_mode_t video_mode,
                                                      dc1394color_coding_t* color_coding) {
    return on_camera("dc1394_get_color_coding_from_video_mode", camera, arg("mode", (long long)video_mode),
                     [&](Call&, Handle&, Device& device) {
                         // The same split as for the image size: Format_7 mode 0 answers with the
                         // coding currently set on the camera, a fixed mode with the coding that
                         // belongs to it.
                         if (is_format7(video_mode)) {
                             if (video_mode != DC1394_VIDEO_MODE_FORMAT7_0) return DC1394_INVALID_VIDEO_MODE;
                             *color_coding = device.coding;
                             return DC1394_SUCCESS;
                         }
                         ModeInfo info;
                         if (!fixed_mode_info(video_mode, info)) return DC1394_INVALID_VIDEO_MODE;
                         *color_coding = info.coding;
                         return DC1394_SUCCESS;
                     });
}

// ---- Format_7 ----

dc1394error_t dc1394_format7_get_max_image_size(dc1394camera_t* camera, dc1394video_mode_t video_mode,
                                                uint32_t* h_size, uint32_t* v_size) {
    // These are the sensor limits from the configuration and do not change with the region, unlike
    // the result of dc1394_format7_get_image_size.
    return on_format7("dc1394_format7_get_max_image_size", camera, video_mode, "", [&](Device& device) {
        *h_size = device.config.max_width;
        *v_size = device.config.max_height;
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_format7_get_image_size(dc1394camera_t* camera, dc1394video_mode_t video_mode,
                                            uint32_t* width, uint32_t* height) {
    return on_format7("dc1394_format7_get_image_size", camera, video_mode, "", [&](Device& device) {
        *width = device.width;
        *height = device.height;
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_format7_get_image_position(dc1394camera_t* camera, dc1394video_mode_t video_mode,
                                                uint32_t* left, uint32_t* top) {
    return on_format7("dc1394_format7_get_image_position", camera, video_mode, "", [&](Device& device) {
        *left = device.left;
        *top = device.top;
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_format7_get_color_coding(dc1394camera_t* camera, dc1394video_mode_t video_mode,
                                              dc1394color_coding_t* color_coding) {
    return on_format7("dc1394_format7_get_color_coding", camera, video_mode, "", [&](Device& device) {
        *color_coding = device.coding;
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_format7_get_color_codings(dc1394camera_t* camera, dc1394video_mode_t video_mode,
                                               dc1394color_codings_t* codings) {
    return on_format7("dc1394_format7_get_color_codings", camera, video_mode, "", [&](Device& device) {
        // Lists what the camera was configured to offer. dc1394_format7_set_color_coding and
        // dc1394_format7_set_roi test against the same list, so a coding reported here is one they
        // accept.
        codings->num = device.config.num_color_codings;
        for (uint32_t i = 0; i < codings->num; ++i) {
            codings->codings[i] = static_cast<dc1394color_coding_t>(device.config.color_codings[i]);
        }
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_format7_set_color_coding(dc1394camera_t* camera, dc1394video_mode_t video_mode,
                                              dc1394color_coding_t color_coding) {
    return on_format7("dc1394_format7_set_color_coding", camera, video_mode,
                      arg("coding", (long long)color_coding), [&](Device& device) {
                          // A coding the camera does not offer is refused before anything is
                          // stored. The region and packet size are not recomputed for a new
                          // coding.
                          if (!device_has_coding(device, color_coding)) return DC1394_INVALID_COLOR_CODING;
                          device.coding = color_coding;
                          return DC1394_SUCCESS;
                      });
}

dc1394error_t dc1394_format7_get_color_filter(dc1394camera_t* camera, dc1394video_mode_t video_mode,
                                              dc1394color_filter_t* color_filter) {
    return on_format7("dc1394_format7_get_color_filter", camera, video_mode, "", [&](Device& device) {
        *color_filter = device.filter;
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_format7_get_packet_size(dc1394camera_t* camera, dc1394video_mode_t video_mode,
                                             uint32_t* packet_size) {
    return on_format7("dc1394_format7_get_packet_size", camera, video_mode, "", [&](Device& device) {
        *packet_size = device.packet_size;
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_format7_set_roi(dc1394camera_t* camera, dc1394video_mode_t video_mode,
                                     dc1394color_coding_t color_coding, int32_t packet_size, int32_t left,
                                     int32_t top, int32_t width, int32_t height) {
    // The arguments are logged as passed, before the negative requests are resolved, so a request
    // for the largest width appears as width=-2 and not as the number it led to.
    const std::string args = arg("coding", (long long)color_coding) + arg("packet", (long long)packet_size) +
                             arg("left", (long long)left) + arg("top", (long long)top) +
                             arg("width", (long long)width) + arg("height", (long long)height);
    return on_format7("dc1394_format7_set_roi", camera, video_mode, args, [&](Device& device) {
        // Negative values are libdc1394's requests: -1 keeps what the camera
        // has, -2 takes the largest possible, -3 (packet size) the recommended.
        auto coding = device.coding;
        // The request to keep the current coding arrives as -1 in an enum parameter. The cast
        // makes it compare as a signed number whatever type the compiler chose for the enum.
        if (static_cast<int32_t>(color_coding) != DC1394_QUERY_FROM_CAMERA) {
            if (!device_has_coding(device, color_coding)) return DC1394_INVALID_COLOR_CODING;
            coding = color_coding;
        }
        // Starts from the current size, which is also the answer to -1: none of the branches below
        // changes it in that case.
        uint32_t packet = device.packet_size;
        if (packet_size == DC1394_USE_MAX_AVAIL) {
            packet = max_packet_size;
        } else if (packet_size == DC1394_USE_RECOMMENDED) {
            packet = recommended_packet_size;
        } else if (packet_size != DC1394_QUERY_FROM_CAMERA) {
            // Reached for plain sizes and for negative numbers that are no known request. Zero and
            // negatives are refused first, which makes the cast to unsigned valid; 8192 itself is
            // still accepted and 8193 is not.
            if (packet_size <= 0 || static_cast<uint32_t>(packet_size) > max_packet_size) {
                return DC1394_INVALID_ARGUMENT_VALUE;
            }
            packet = static_cast<uint32_t>(packet_size);
        }
        // Resolves a left or top position. Keeping the current value is the one request that makes
        // sense here, so -2 and other negatives give no value, while 0 is a normal position.
        auto place = [](int32_t value, uint32_t current) -> std::optional<uint32_t> {
            if (value == DC1394_QUERY_FROM_CAMERA) return current;
            if (value < 0) return std::nullopt;
            return static_cast<uint32_t>(value);
        };
        const auto new_left = place(left, device.left);
        const auto new_top = place(top, device.top);
        // This must come before the extents are computed, because those read the values inside
        // new_left and new_top, which is undefined for an empty optional.
        if (!new_left || !new_top) return DC1394_INVALID_ARGUMENT_VALUE;
        // Resolves a width or height. The largest possible size depends on where the region
        // starts: on a sensor 640 wide, a left of 100 and a width of -2 give 540. A start of 640
        // leaves no room, so there is no value. Unlike a position, an extent of 0 is refused.
        auto extent = [](int32_t value, uint32_t current, uint32_t start,
                         uint32_t max) -> std::optional<uint32_t> {
            if (value == DC1394_QUERY_FROM_CAMERA) return current;
            if (value == DC1394_USE_MAX_AVAIL)
                return start < max ? std::optional<uint32_t>(max - start) : std::nullopt;
            if (value <= 0) return std::nullopt;
            return static_cast<uint32_t>(value);
        };
        // The new position is passed, not the one the camera has, so a call that moves the region
        // and asks for the maximum gets what is left after the move.
        const auto new_width = extent(width, device.width, *new_left, device.config.max_width);
        const auto new_height = extent(height, device.height, *new_top, device.config.max_height);
        if (!new_width || !new_height) return DC1394_INVALID_ARGUMENT_VALUE;
        // The camera flags a region that does not fit on the sensor.
        if (uint64_t{*new_left} + *new_width > device.config.max_width ||
            uint64_t{*new_top} + *new_height > device.config.max_height) {
            // The sums are made in 64 bits so that two large values cannot wrap and appear to fit.
            // On a sensor 640 wide, left 400 with width 320 ends at 720 and is refused. A kept
            // width can fail as well: left 10 with the current 640 ends at 650.
            return DC1394_FORMAT7_ERROR_FLAG_2;
        }
        // The device is written from here on, after the last check. A refused call therefore
        // leaves coding, packet size and region as they were, with no half-applied mixture.
        device.coding = coding;
        device.packet_size = packet;
        device.left = *new_left;
        device.top = *new_top;
        device.width = *new_width;
        device.height = *new_height;
        return DC1394_SUCCESS;
    });
}

// ---- Features ----

dc1394error_t dc1394_feature_get_value(dc1394camera_t* camera, dc1394feature_t feature, uint32_t* value) {
    return on_feature("dc1394_feature_get_value", camera, feature, "",
                      [&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          *value = f.value;
                          return DC1394_SUCCESS;
                      });
}

dc1394error_t dc1394_feature_set_value(dc1394camera_t* camera, dc1394feature_t feature, uint32_t value) {
    // The wrapper from changes sits between on_feature and the body, so the checks run first and
    // the state is published after the value is stored.
    return on_feature("dc1394_feature_set_value", camera, feature, arg("value", uint64_t{value}),
                      changes([&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          // A camera register takes what is written; range checks are the caller's.
                          f.value = value;
                          return DC1394_SUCCESS;
                      }));
}

dc1394error_t dc1394_feature_get_boundaries(dc1394camera_t* camera, dc1394feature_t feature, uint32_t* min,
                                            uint32_t* max) {
    return on_feature("dc1394_feature_get_boundaries", camera, feature, "",
                      [&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          *min = f.min;
                          *max = f.max;
                          return DC1394_SUCCESS;
                      });
}

dc1394error_t dc1394_feature_is_present(dc1394camera_t* camera, dc1394feature_t feature,
                                        dc1394bool_t* value) {
    // Uses on_camera and makes its own range check, because on_feature would answer a missing
    // feature with an error. Here a missing feature is a normal answer: success, with the value
    // false.
    return on_camera("dc1394_feature_is_present", camera, arg("feature", (long long)feature),
                     [&](Call&, Handle&, Device& device) {
                         if (feature < DC1394_FEATURE_MIN || feature > DC1394_FEATURE_MAX) {
                             return DC1394_INVALID_FEATURE;
                         }
                         *value = device.features[feature - DC1394_FEATURE_MIN].available ? DC1394_TRUE
                                                                                          : DC1394_FALSE;
                         return DC1394_SUCCESS;
                     });
}

dc1394error_t dc1394_feature_is_switchable(dc1394camera_t* camera, dc1394feature_t feature,
                                           dc1394bool_t* value) {
    return on_feature("dc1394_feature_is_switchable", camera, feature, "",
                      [&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          *value = f.on_off_capable ? DC1394_TRUE : DC1394_FALSE;
                          return DC1394_SUCCESS;
                      });
}

dc1394error_t dc1394_feature_get_power(dc1394camera_t* camera, dc1394feature_t feature, dc1394switch_t* pwr) {
    return on_feature("dc1394_feature_get_power", camera, feature, "",
                      [&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          *pwr = f.is_on ? DC1394_ON : DC1394_OFF;
                          return DC1394_SUCCESS;
                      });
}

dc1394error_t dc1394_feature_set_power(dc1394camera_t* camera, dc1394feature_t feature, dc1394switch_t pwr) {
    return on_feature("dc1394_feature_set_power", camera, feature, arg("on", (long long)pwr),
                      changes([&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          // The argument is checked before the capability, so a bad switch value
                          // on a feature that cannot be switched reports the bad argument.
                          if (pwr != DC1394_ON && pwr != DC1394_OFF) return DC1394_INVALID_ARGUMENT_VALUE;
                          if (!f.on_off_capable) return DC1394_FUNCTION_NOT_SUPPORTED;
                          f.is_on = pwr == DC1394_ON;
                          return DC1394_SUCCESS;
                      }));
}

dc1394error_t dc1394_feature_get_modes(dc1394camera_t* camera, dc1394feature_t feature,
                                       dc1394feature_modes_t* modes) {
    return on_feature("dc1394_feature_get_modes", camera, feature, "",
                      [&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          // The count comes from the test's own feature record and could exceed
                          // what the public struct holds. Limiting it to DC1394_FEATURE_MODE_NUM
                          // keeps the loop inside the caller's array.
                          modes->num = std::min<uint32_t>(f.num_modes, DC1394_FEATURE_MODE_NUM);
                          for (uint32_t i = 0; i < modes->num; ++i) {
                              modes->modes[i] = static_cast<dc1394feature_mode_t>(f.modes[i]);
                          }
                          return DC1394_SUCCESS;
                      });
}

dc1394error_t dc1394_feature_get_mode(dc1394camera_t* camera, dc1394feature_t feature,
                                      dc1394feature_mode_t* mode) {
    return on_feature("dc1394_feature_get_mode", camera, feature, "",
                      [&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          *mode = static_cast<dc1394feature_mode_t>(f.mode);
                          return DC1394_SUCCESS;
                      });
}

dc1394error_t dc1394_feature_set_mode(dc1394camera_t* camera, dc1394feature_t feature,
                                      dc1394feature_mode_t mode) {
    return on_feature("dc1394_feature_set_mode", camera, feature, arg("mode", (long long)mode),
                      changes([&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          // There are two ways to be refused: a number that is no feature mode is
                          // invalid, while a real mode missing from the feature's list is not
                          // supported. The default trigger feature lists manual alone, so asking
                          // it for auto gives the second error.
                          if (mode < DC1394_FEATURE_MODE_MIN || mode > DC1394_FEATURE_MODE_MAX) {
                              return DC1394_INVALID_FEATURE_MODE;
                          }
                          // The limit of 3 keeps the search inside the mode list even if the
                          // record claims more entries.
                          for (uint32_t i = 0; i < std::min<uint32_t>(f.num_modes, 3); ++i) {
                              if (f.modes[i] == static_cast<uint32_t>(mode)) {
                                  f.mode = mode;
                                  return DC1394_SUCCESS;
                              }
                          }
                          return DC1394_FUNCTION_NOT_SUPPORTED;
                      }));
}

dc1394error_t dc1394_feature_has_absolute_control(dc1394camera_t* camera, dc1394feature_t feature,
                                                  dc1394bool_t* value) {
    return on_feature("dc1394_feature_has_absolute_control", camera, feature, "",
                      [&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          *value = f.absolute_capable ? DC1394_TRUE : DC1394_FALSE;
                          return DC1394_SUCCESS;
                      });
}

dc1394error_t dc1394_feature_get_absolute_boundaries(dc1394camera_t* camera, dc1394feature_t feature,
                                                     float* min, float* max) {
    return on_feature("dc1394_feature_get_absolute_boundaries", camera, feature, "",
                      [&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          // Checked before the outputs are written, so the caller's variables are
                          // untouched for a feature without absolute values. The other absolute
                          // value and control calls below make the same check.
                          if (!f.absolute_capable) return DC1394_FUNCTION_NOT_SUPPORTED;
                          *min = f.abs_min;
                          *max = f.abs_max;
                          return DC1394_SUCCESS;
                      });
}

dc1394error_t dc1394_feature_get_absolute_value(dc1394camera_t* camera, dc1394feature_t feature,
                                                float* value) {
    return on_feature("dc1394_feature_get_absolute_value", camera, feature, "",
                      [&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          if (!f.absolute_capable) return DC1394_FUNCTION_NOT_SUPPORTED;
                          *value = f.abs_value;
                          return DC1394_SUCCESS;
                      });
}

dc1394error_t dc1394_feature_set_absolute_value(dc1394camera_t* camera, dc1394feature_t feature,
                                                float value) {
    return on_feature("dc1394_feature_set_absolute_value", camera, feature, arg("value", double{value}),
                      changes([&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          if (!f.absolute_capable) return DC1394_FUNCTION_NOT_SUPPORTED;
                          // The absolute value is stored on its own. It does not alter the integer
                          // value, and it can be written while absolute control is off.
                          f.abs_value = value;
                          return DC1394_SUCCESS;
                      }));
}

dc1394error_t dc1394_feature_get_absolute_control(dc1394camera_t* camera, dc1394feature_t feature,
                                                  dc1394switch_t* pwr) {
    return on_feature("dc1394_feature_get_absolute_control", camera, feature, "",
                      [&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          if (!f.absolute_capable) return DC1394_FUNCTION_NOT_SUPPORTED;
                          *pwr = f.abs_control ? DC1394_ON : DC1394_OFF;
                          return DC1394_SUCCESS;
                      });
}

dc1394error_t dc1394_feature_set_absolute_control(dc1394camera_t* camera, dc1394feature_t feature,
                                                  dc1394switch_t pwr) {
    return on_feature("dc1394_feature_set_absolute_control", camera, feature, arg("on", (long long)pwr),
                      changes([&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          // The order is the same as for the power switch: a bad argument is
                          // reported first, then a missing capability.
                          if (pwr != DC1394_ON && pwr != DC1394_OFF) return DC1394_INVALID_ARGUMENT_VALUE;
                          if (!f.absolute_capable) return DC1394_FUNCTION_NOT_SUPPORTED;
                          f.abs_control = pwr == DC1394_ON;
                          return DC1394_SUCCESS;
                      }));
}

dc1394error_t dc1394_feature_get(dc1394camera_t* camera, dc1394feature_info_t* feature) {
    // The id is the input part of the struct. It is copied out first because the log entry needs
    // it and because the body clears the whole struct before filling it.
    const auto id = feature->id;
    return on_camera(
        "dc1394_feature_get", camera, arg("feature", (long long)id), [&](Call&, Handle&, Device& device) {
            // An invalid id returns before the struct is cleared, so the caller's data stays as it
            // was.
            if (id < DC1394_FEATURE_MIN || id > DC1394_FEATURE_MAX) return DC1394_INVALID_FEATURE;
            const auto& f = device.features[id - DC1394_FEATURE_MIN];
            *feature = dc1394feature_info_t{};
            feature->id = id;
            feature->available = f.available ? DC1394_TRUE : DC1394_FALSE;
            // A missing feature is a success here, with available false and the remaining fields
            // zero apart from the id. This is why the call goes through on_camera: on_feature
            // would return an error instead.
            if (!f.available) return DC1394_SUCCESS;
            feature->absolute_capable = f.absolute_capable ? DC1394_TRUE : DC1394_FALSE;
            feature->readout_capable = DC1394_TRUE;
            feature->on_off_capable = f.on_off_capable ? DC1394_TRUE : DC1394_FALSE;
            feature->is_on = f.is_on ? DC1394_ON : DC1394_OFF;
            feature->current_mode = static_cast<dc1394feature_mode_t>(f.mode);
            // Limited in the same way as in dc1394_feature_get_modes, to stay inside the array in
            // the public struct.
            feature->modes.num = std::min<uint32_t>(f.num_modes, DC1394_FEATURE_MODE_NUM);
            for (uint32_t i = 0; i < feature->modes.num; ++i) {
                feature->modes.modes[i] = static_cast<dc1394feature_mode_t>(f.modes[i]);
            }
            feature->min = f.min;
            feature->max = f.max;
            feature->value = f.value;
            feature->abs_control = f.abs_control ? DC1394_ON : DC1394_OFF;
            feature->abs_value = f.abs_value;
            feature->abs_min = f.abs_min;
            feature->abs_max = f.abs_max;
            // The trigger has settings that the common feature record lacks. They live in
            // device.trigger, which the external trigger calls below read and write, so both
            // routes show the same state. For other features these fields stay zero.
            if (id == DC1394_FEATURE_TRIGGER) {
                feature->polarity_capable = device.trigger.polarity_capable ? DC1394_TRUE : DC1394_FALSE;
                feature->trigger_mode = static_cast<dc1394trigger_mode_t>(device.trigger.mode);
                feature->trigger_polarity = static_cast<dc1394trigger_polarity_t>(device.trigger.polarity);
                feature->trigger_source = static_cast<dc1394trigger_source_t>(device.trigger.source);
                // Trigger modes are not configurable per camera: the full set is reported. The
                // list is built by counting up from the lowest mode, which works because the
                // library numbers its trigger modes without gaps.
                feature->trigger_modes.num = DC1394_TRIGGER_MODE_NUM;
                for (uint32_t i = 0; i < DC1394_TRIGGER_MODE_NUM; ++i) {
                    feature->trigger_modes.modes[i] =
                        static_cast<dc1394trigger_mode_t>(DC1394_TRIGGER_MODE_MIN + i);
                }
                // The sources are listed in the same way, and match what
                // dc1394_external_trigger_get_supported_sources returns.
                feature->trigger_sources.num = DC1394_TRIGGER_SOURCE_NUM;
                for (uint32_t i = 0; i < DC1394_TRIGGER_SOURCE_NUM; ++i) {
                    feature->trigger_sources.sources[i] =
                        static_cast<dc1394trigger_source_t>(DC1394_TRIGGER_SOURCE_MIN + i);
                }
            }
            return DC1394_SUCCESS;
        });
}

// ---- External trigger ----

dc1394error_t dc1394_external_trigger_get_mode(dc1394camera_t* camera, dc1394trigger_mode_t* mode) {
    return on_camera("dc1394_external_trigger_get_mode", camera, "", [&](Call&, Handle&, Device& device) {
        *mode = static_cast<dc1394trigger_mode_t>(device.trigger.mode);
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_external_trigger_set_mode(dc1394camera_t* camera, dc1394trigger_mode_t mode) {
    return on_camera("dc1394_external_trigger_set_mode", camera, arg("mode", (long long)mode),
                     changes([&](Call&, Handle&, Device& device) {
                         // The range checked here is the set of modes that dc1394_feature_get
                         // reports, so a listed mode can be set. Setting a mode does not switch
                         // the trigger on; that is the task of dc1394_external_trigger_set_power.
                         if (mode < DC1394_TRIGGER_MODE_MIN || mode > DC1394_TRIGGER_MODE_MAX) {
                             return DC1394_INVALID_TRIGGER_MODE;
                         }
                         device.trigger.mode = mode;
                         return DC1394_SUCCESS;
                     }));
}

dc1394error_t dc1394_external_trigger_get_source(dc1394camera_t* camera, dc1394trigger_source_t* source) {
    return on_camera("dc1394_external_trigger_get_source", camera, "", [&](Call&, Handle&, Device& device) {
        *source = static_cast<dc1394trigger_source_t>(device.trigger.source);
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_external_trigger_set_source(dc1394camera_t* camera, dc1394trigger_source_t source) {
    return on_camera("dc1394_external_trigger_set_source", camera, arg("source", (long long)source),
                     changes([&](Call&, Handle&, Device& device) {
                         // A source outside the library's range is refused and the old one kept,
                         // and since the status is not a success, nothing is published.
                         if (source < DC1394_TRIGGER_SOURCE_MIN || source > DC1394_TRIGGER_SOURCE_MAX) {
                             return DC1394_INVALID_TRIGGER_SOURCE;
                         }
                         device.trigger.source = source;
                         return DC1394_SUCCESS;
                     }));
}

dc1394error_t dc1394_external_trigger_get_supported_sources(dc1394camera_t* camera,
                                                            dc1394trigger_sources_t* sources) {
    return on_camera(
        "dc1394_external_trigger_get_supported_sources", camera, "", [&](Call&, Handle&, Device&) {
            // The device is not consulted, so the answer is the same for each simulated camera.
            // The call still goes through on_camera for the handle check, the log entry and
            // injected failures.
            sources->num = DC1394_TRIGGER_SOURCE_NUM;
            for (uint32_t i = 0; i < DC1394_TRIGGER_SOURCE_NUM; ++i) {
                sources->sources[i] = static_cast<dc1394trigger_source_t>(DC1394_TRIGGER_SOURCE_MIN + i);
            }
            return DC1394_SUCCESS;
        });
}

dc1394error_t dc1394_external_trigger_has_polarity(dc1394camera_t* camera, dc1394bool_t* polarity_capable) {
    return on_camera("dc1394_external_trigger_has_polarity", camera, "", [&](Call&, Handle&, Device& device) {
        *polarity_capable = device.trigger.polarity_capable ? DC1394_TRUE : DC1394_FALSE;
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_external_trigger_get_polarity(dc1394camera_t* camera,
                                                   dc1394trigger_polarity_t* polarity) {
    return on_camera("dc1394_external_trigger_get_polarity", camera, "", [&](Call&, Handle&, Device& device) {
        // A camera without selectable polarity gives an error here and leaves the output alone. A
        // client can ask dc1394_external_trigger_has_polarity first, which answers with a plain
        // false instead.
        if (!device.trigger.polarity_capable) return DC1394_FUNCTION_NOT_SUPPORTED;
        *polarity = static_cast<dc1394trigger_polarity_t>(device.trigger.polarity);
        return DC1394_SUCCESS;
    });
}

dc1394error_t dc1394_external_trigger_set_polarity(dc1394camera_t* camera,
                                                   dc1394trigger_polarity_t polarity) {
    return on_camera("dc1394_external_trigger_set_polarity", camera, arg("polarity", (long long)polarity),
                     changes([&](Call&, Handle&, Device& device) {
                         // The value is checked before the capability, so an invalid polarity is
                         // reported as such even on a camera whose polarity is fixed.
                         if (polarity < DC1394_TRIGGER_ACTIVE_MIN || polarity > DC1394_TRIGGER_ACTIVE_MAX) {
                             return DC1394_INVALID_TRIGGER_POLARITY;
                         }
                         if (!device.trigger.polarity_capable) return DC1394_FUNCTION_NOT_SUPPORTED;
                         device.trigger.polarity = polarity;
                         return DC1394_SUCCESS;
                     }));
}

// The external trigger's power is the TRIGGER feature's switch.
dc1394error_t dc1394_external_trigger_get_power(dc1394camera_t* camera, dc1394switch_t* pwr) {
    // Going through on_feature means that a camera whose trigger feature is not available refuses
    // the call, and that the log entry carries the feature number.
    return on_feature("dc1394_external_trigger_get_power", camera, DC1394_FEATURE_TRIGGER, "",
                      [&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          *pwr = f.is_on ? DC1394_ON : DC1394_OFF;
                          return DC1394_SUCCESS;
                      });
}

dc1394error_t dc1394_external_trigger_set_power(dc1394camera_t* camera, dc1394switch_t pwr) {
    return on_feature("dc1394_external_trigger_set_power", camera, DC1394_FEATURE_TRIGGER,
                      arg("on", (long long)pwr), changes([&](Call&, Handle&, Device&, sim_dc1394_feature& f) {
                          if (pwr != DC1394_ON && pwr != DC1394_OFF) return DC1394_INVALID_ARGUMENT_VALUE;
                          // This is the same field that dc1394_feature_set_power changes for the
                          // trigger feature, so either call can undo the other.
                          f.is_on = pwr == DC1394_ON;
                          return DC1394_SUCCESS;
                      }));
}

// ---- DMA capture ----

dc1394error_t dc1394_capture_setup(dc1394camera_t* camera, uint32_t num_dma_buffers, uint32_t flags) {
    // The flags are logged so that a test can check them, but they are not passed on to
    // setup_capture and do not affect the simulated capture.
    return on_camera("dc1394_capture_setup", camera,
                     arg("buffers", uint64_t{num_dma_buffers}) + arg("flags", uint64_t{flags}),
                     [&](Call&, Handle& handle, Device&) { return setup_capture(handle, num_dma_buffers); });
}

dc1394error_t dc1394_capture_stop(dc1394camera_t* camera) {
    return on_camera("dc1394_capture_stop", camera, "", [&](Call& call, Handle& handle, Device& device) {
        // A capture belongs to the handle that set it up. If two handles are open on one camera,
        // the second one gets DC1394_CAPTURE_IS_NOT_SET and cannot stop the capture of the first.
        if (!device.capture || device.capture->handle != &handle.pub) return DC1394_CAPTURE_IS_NOT_SET;
        // The producer is handed over through call.to_join, so its thread is joined after the
        // mutex is released at the end of the call. Joining it here could deadlock with a frame
        // being delivered.
        stop_capture(call.s, device, call.to_join);
        return DC1394_SUCCESS;
    });
}

int dc1394_capture_get_fileno(dc1394camera_t* camera) {
    // Stays -1 unless the body finds a capture of this handle. That also covers an injected
    // success without result, where the status is a success but the body has not run.
    int fd = -1;
    const auto status =
        on_camera("dc1394_capture_get_fileno", camera, "", [&](Call&, Handle& handle, Device& device) {
            // The descriptor stays owned by the capture. The client may wait on it but must not
            // close it.
            if (device.capture && device.capture->handle == &handle.pub) fd = device.capture->read_fd.get();
            return DC1394_SUCCESS;
        });
    return status == DC1394_SUCCESS ? fd : -1;
}

dc1394error_t dc1394_capture_dequeue(dc1394camera_t* camera, dc1394capture_policy_t policy,
                                     dc1394video_frame_t** frame) {
    *frame = nullptr;
    // The output has been cleared before this, so an unknown handle, a bad policy or an injected
    // failure leaves the caller with a null frame and not with one from an earlier call.
    return on_camera("dc1394_capture_dequeue", camera, arg("policy", (long long)policy),
                     [&](Call& call, Handle& handle, Device& device) {
                         if (policy != DC1394_CAPTURE_POLICY_WAIT && policy != DC1394_CAPTURE_POLICY_POLL) {
                             return DC1394_INVALID_CAPTURE_POLICY;
                         }
                         auto capture = device.capture;
                         if (!capture || capture->handle != &handle.pub) return DC1394_CAPTURE_IS_NOT_SET;
                         if (capture->filled.empty()) {
                             // An empty queue is no error when polling: the call succeeds and the
                             // null frame tells the client that nothing was ready. Clients
                             // therefore have to check the pointer as well as the status.
                             if (policy == DC1394_CAPTURE_POLICY_POLL) return DC1394_SUCCESS;
                             // The capture is kept alive here so that a stop from another
                             // thread during the wait is seen rather than freed under us.
                             call.s.frame_ready.wait(
                                 call.lock, [&] { return capture->stopped || !capture->filled.empty(); });
                             // A stop wins over frames still queued. The wait released the mutex,
                             // so another thread may even have freed the handle meanwhile; the
                             // code from here on uses the shared capture and no longer touches
                             // handle or device.
                             if (capture->stopped) return DC1394_FAILURE;
                         }
                         // Frames leave in the order they were queued, oldest first. The queue is
                         // not empty here: either it had an entry at the start or the wait ended
                         // because one arrived.
                         const uint32_t id = capture->filled.front();
                         capture->filled.pop_front();
                         char byte;
                         // Takes one byte from the descriptor for each frame taken from the queue.
                         // If bytes were left behind, a client waiting on the descriptor would be
                         // woken with no frame to fetch. The result is stored just to avoid a
                         // warning about ignoring it.
                         [[maybe_unused]] auto got = ::read(capture->read_fd.get(), &byte, 1);
                         auto& buffer = *capture->buffers[id];
                         // Marks the buffer as in the client's hands. dc1394_capture_enqueue
                         // accepts buffers in this state and no others.
                         buffer.use = Buffer::Use::Held;
                         // Computed after the frame was removed, so it counts those still waiting
                         // behind it: with three in the queue, the first one taken reports 2. The
                         // frame returned lies inside the capture's buffer and is not the client's
                         // to free.
                         buffer.frame.frames_behind = static_cast<uint32_t>(capture->filled.size());
                         *frame = &buffer.frame;
                         return DC1394_SUCCESS;
                     });
}

dc1394error_t dc1394_capture_enqueue(dc1394camera_t* camera, dc1394video_frame_t* frame) {
    // The buffer is found by its address, without reading through a pointer
    // that may be stale, so a misused frame is reported instead of read.
    std::string args = frame ? std::string(" id=?") : std::string(" id=null");
    {
        auto& s = state();
        // A lock of its own, released at the end of this block. on_camera takes the same mutex
        // through Call, so holding it any longer would make the thread block on itself.
        std::lock_guard lock(s.mutex);
        auto it = s.handles.find(camera);
        // An unknown handle, a removed camera or a missing capture is passed over silently here.
        // The log argument stays as it is, and on_camera or its body reports the problem below.
        if (it != s.handles.end() && it->second->device && it->second->device->capture) {
            for (const auto& buffer : it->second->device->capture->buffers) {
                // The id is read from the capture's own buffer after the addresses matched. A
                // frame from elsewhere keeps the question mark in the log.
                if (&buffer->frame == frame) args = arg("id", uint64_t{buffer->frame.id});
            }
        }
    }
    // The mutex was free between the lookup above and this point, so the capture may have changed.
    // The body searches the buffers again and uses nothing but the text from the first pass.
    return on_camera("dc1394_capture_enqueue", camera, args, [&](Call& call, Handle& handle, Device& device) {
        // A bare pointer is enough here, unlike in dc1394_capture_dequeue, because this body does
        // not wait and so keeps the mutex throughout.
        auto* capture = device.capture.get();
        if (!capture || capture->handle != &handle.pub) return DC1394_CAPTURE_IS_NOT_SET;
        for (auto& buffer : capture->buffers) {
            if (&buffer->frame != frame) continue;
            // Refuses a frame that is returned twice, since the first return already made its
            // buffer Free, and one whose buffer is filled but not yet dequeued. The buffer's state
            // is left as it is.
            if (buffer->use != Buffer::Use::Held) {
                log_misuse(call.s, "dc1394_capture_enqueue of a buffer that was not dequeued");
                return DC1394_INVALID_ARGUMENT_VALUE;
            }
            // Ends the client's use of the frame, and sim_dc1394_get_state no longer counts the
            // buffer as held.
            buffer->use = Buffer::Use::Free;
            return DC1394_SUCCESS;
        }
        // Reached when no address matched. A null frame ends up here as well, as does a frame kept
        // from an earlier capture whose address is not in use now.
        log_misuse(call.s, "dc1394_capture_enqueue of a frame from no buffer of this capture");
        return DC1394_INVALID_ARGUMENT_VALUE;
    });
}

}  // extern "C"
