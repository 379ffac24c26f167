// The state file: what the cameras of the bus are set to, as JSON, for tests
// that run a whole program on the simulation and check what it set.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim.h"

namespace sim {

namespace {

// libdc1394's feature names without their DC1394_FEATURE_ prefix, in id order.
constexpr const char* feature_names[feature_count] = {
    "BRIGHTNESS",    "EXPOSURE",
    "SHARPNESS",     "WHITE_BALANCE",
    "HUE",           "SATURATION",
    "GAMMA",         "SHUTTER",
    "GAIN",          "IRIS",
    "FOCUS",         "TEMPERATURE",
    "TRIGGER",       "TRIGGER_DELAY",
    "WHITE_SHADING", "FRAME_RATE",
    "ZOOM",          "PAN",
    "TILT",          "OPTICAL_FILTER",
    "CAPTURE_SIZE",  "CAPTURE_QUALITY",
};
static_assert(DC1394_FEATURE_CAPTURE_QUALITY - DC1394_FEATURE_MIN + 1 == feature_count);

// A name from a table indexed from `first`, or the number itself when the
// value lies outside it (a test may store any number through the control API).
template <std::size_t N>
std::string name_of(uint32_t value, uint32_t first, const char* const (&names)[N]) {
    if (value >= first && value - first < N) return std::string("\"") + names[value - first] + "\"";
    return std::to_string(value);
}

std::string feature_mode(uint32_t mode) {
    static constexpr const char* names[] = {"manual", "auto", "one_push_auto"};
    return name_of(mode, DC1394_FEATURE_MODE_MIN, names);
}

std::string trigger_mode(uint32_t mode) {
    static constexpr const char* names[] = {"MODE_0", "MODE_1", "MODE_2",  "MODE_3",
                                            "MODE_4", "MODE_5", "MODE_14", "MODE_15"};
    return name_of(mode, DC1394_TRIGGER_MODE_MIN, names);
}

std::string trigger_source(uint32_t source) {
    static constexpr const char* names[] = {"SOURCE_0", "SOURCE_1", "SOURCE_2", "SOURCE_3", "SOFTWARE"};
    return name_of(source, DC1394_TRIGGER_SOURCE_MIN, names);
}

std::string trigger_polarity(uint32_t polarity) {
    static constexpr const char* names[] = {"ACTIVE_LOW", "ACTIVE_HIGH"};
    return name_of(polarity, DC1394_TRIGGER_ACTIVE_MIN, names);
}

// The shortest text that reads back as the same float; always with a
// fraction or exponent so readers see a real number. JSON has no NaN or
// infinity, so those are written as null.
std::string number(float value) {
    if (!std::isfinite(value)) return "null";
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string out(text, end);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string feature_json(const sim_dc1394_feature& f) {
    return std::string("{\"value\":") + std::to_string(f.value) + ",\"mode\":" + feature_mode(f.mode) +
           ",\"absolute_control\":" + (f.abs_control ? "true" : "false") +
           ",\"absolute_value\":" + number(f.abs_value) + "}";
}

std::string device_json(const Device& device) {
    std::string out = "{\"guid\":" + std::to_string(device.config.guid) + ",\"features\":{";
    bool first = true;
    for (uint32_t i = 0; i < feature_count; ++i) {
        const auto& f = device.features[i];
        if (!f.available) continue;
        if (!first) out += ',';
        first = false;
        out += std::string("\"") + feature_names[i] + "\":" + feature_json(f);
    }
    const bool power = device.features[DC1394_FEATURE_TRIGGER - DC1394_FEATURE_MIN].is_on != 0;
    out += "},\"trigger\":{\"mode\":" + trigger_mode(device.trigger.mode) +
           ",\"source\":" + trigger_source(device.trigger.source) +
           ",\"polarity\":" + trigger_polarity(device.trigger.polarity) + ",\"power\":\"" +
           (power ? "on" : "off") + "\"}}";
    return out;
}

}  // namespace

void publish_state(const State& s) {
    const char* path = std::getenv("ORVALE_SIM_STATE_FILE");
    if (!path || !*path) return;
    std::string json = "{\"cameras\":[";
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        if (i) json += ',';
        json += device_json(*s.devices[i]);
    }
    json += "]}\n";

    // Written beside the file and renamed over it, so a reader sees either
    // the previous state or this one, never a part of it.
    const std::string tmp = std::string(path) + ".tmp";
    std::FILE* file = std::fopen(tmp.c_str(), "w");
    if (!file) {
        std::fprintf(stderr, "orvale-sim: cannot write the state file '%s'\n", tmp.c_str());
        return;
    }
    const bool written = std::fwrite(json.data(), 1, json.size(), file) == json.size();
    if (std::fclose(file) != 0 || !written || std::rename(tmp.c_str(), path) != 0) {
        std::fprintf(stderr, "orvale-sim: cannot write the state file '%s'\n", path);
        std::remove(tmp.c_str());
    }
}

}  // namespace sim
