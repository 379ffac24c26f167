// The tracking-configuration YAML reader, which takes any text a page sends. Every text must come
// back promptly with a configuration or a one-line error, and a configuration that reads must
// survive writing and reading again unchanged.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <variant>

#include "image_tracker/tracking_config.h"
#include "serialize/config_fields.h"

namespace {

using image_tracker::TrackingConfig;

// Floats compare bit for bit, except that any NaN matches any NaN and negative zero is read back
// as zero.
bool same_value(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && (a != 0 || !std::signbit(b));
}

// Everything else compares by value.
template <class T>
bool same_value(const T& a, const T& b) {
    return a == b;
}

// Field by field, through the one table of the configuration's fields.
bool same(const TrackingConfig& a, const TrackingConfig& b) {
    for (const auto& field : image_tracker::kConfigFields) {
        if (!std::visit([&](auto member) { return same_value(a.*member, b.*member); }, field.member))
            return false;
    }
    return true;
}

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = image_tracker::tracking_config_from_yaml(text);
    if (!first) {
        const std::string& d = first.error().description;
        if (d.empty() || d.find_first_of("\r\n") != std::string::npos)
            fault("error description is not one line", d);
        return 0;
    }
    std::string written = image_tracker::tracking_config_to_yaml(*first);
    auto second = image_tracker::tracking_config_from_yaml(written);
    if (!second) fault("written text does not read back", second.error().description);
    if (!same(*first, *second)) fault("round trip changed the configuration", written);
    if (image_tracker::tracking_config_to_yaml(*second) != written) fault("second writing differs", written);
    return 0;
}
