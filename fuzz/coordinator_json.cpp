// The coordinator's JSON: the nesting-limited reader itself, the realtime destination read from
// the get_listen_address reply, and the queued commands of a get_and_clear_commands reply. The
// first byte picks the reader (modulo 3), the rest is the JSON text.
//
// A value the limited reader accepts is never nested deeper than the limit, prints, and lists
// every member of its top-level object among its keys; a destination prints in both of its
// forms; commands go to a channel that is then emptied, as the tracker would.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <orvale/channel.h>
#include <orvale/log.h>

#include "image_tracker/ros_messages.h"
#include "ros/coordinator_client.h"
#include "ros/limited_json.h"

namespace {

using namespace image_tracker::roslink;
using Json = nlohmann::json;

[[noreturn]] void fault(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The depth of a value whose depth is already bounded by the reader: the recursion is at most
// one level deeper than the limit before it stops.
int depth(const Json& v, int limit) {
    if (limit < 0 || !v.is_structured()) return 0;
    int deepest = 0;
    for (const auto& e : v) deepest = std::max(deepest, depth(e, limit - 1));
    return deepest + 1;
}

void limited_json(std::string_view text) {
    auto doc = read_json_limited(text);
    if (!doc) {
        if (doc.error().to_text().empty()) fault("refusal without a reason");
        return;
    }
    if (depth(doc->value, kMaxJsonDepth) > kMaxJsonDepth) fault("value nested beyond the limit", text);
    (void)doc->value.dump(-1, ' ', false, Json::error_handler_t::strict);
    if (doc->value.is_object()) {
        for (const auto& [key, v] : doc->value.items()) {
            bool listed = false;
            for (const auto& k : doc->top_keys) listed = listed || k == key;
            if (!listed) fault("member missing from the top-level keys", key);
        }
        if (doc->top_keys.size() < doc->value.size()) fault("fewer keys than members");
    } else if (!doc->top_keys.empty()) {
        fault("top-level keys of a value that is no object", text);
    }
}

void listen_address(std::string_view text) {
    auto addr = read_listen_address(text);
    if (!addr) {
        (void)addr.error().to_debug_text();
        return;
    }
    (void)image_tracker::realtime_address_text(*addr);
    (void)image_tracker::to_debug_text(*addr);
}

void commands(std::string_view text) {
    static auto [tx, rx] = orvale::make_channel<image_tracker::FromRosMessage>(16);
    auto r = apply_commands(text, "fuzz_cam", tx);
    if (!r) (void)r.error().to_debug_text();
    std::size_t n = 0;
    while (rx.try_recv()) ++n;
    if (n > 5) fault("more messages than commands", text);
}

struct Quiet {
    // Log records of ignored and unknown commands are formatted as in a program logging at
    // trace level, but go nowhere.
    Quiet() { orvale::log::set_filter_spec("trace"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Quiet quiet;
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            limited_json(text);
            break;
        case 1:
            listen_address(text);
            break;
        default:
            commands(text);
            break;
    }
    return 0;
}
