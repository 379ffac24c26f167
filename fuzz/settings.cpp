// The parsers of settings that come from the environment and the command line: FORCE_RAW8, the
// binning factor, --feature-window-size, the ORVALE_LOG filter, the BROWSER command list and the
// host:port reader of the addresses. The first byte picks the parser (modulo 6), the rest is the
// text. Each accepted number is checked against its digits; every browser command has a program
// and hands it the page's address; a split address gives its text back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dc1394/binding.h"
#include "image_tracker/tracking_config.h"
#include "lib/parse_int.h"
#include "orvale/host_port.h"
#include "orvale/log.h"
#include "orvale/parse_int.h"
#include "orvale_app/browser.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// The value of an accepted unsigned decimal text: an optional "+", then digits only.
std::uint64_t expected_value(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') fault("accepted a text with a non-digit", text);
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 1'000'000) fault("accepted a number out of range", text);
    }
    return v;
}

void force_raw8(std::string_view text) {
    auto r = dc1394::parse_force_raw8(text);
    if (!r) return;
    std::uint64_t v = expected_value(text);
    if (v > 255 || *r != (v == 1)) fault("FORCE_RAW8 read wrongly", text);
}

void binning(std::string_view text) {
    auto r = image_tracker::parse_unsigned<std::uint8_t>(text);
    if (r && expected_value(text) != *r) fault("binning factor read wrongly", text);
}

void feature_window_size(std::string_view text) {
    image_tracker::ParsedArgs args;
    args["feature_window_size"] = std::string(text);
    auto r = image_tracker::tracking_config_from_args(args);
    if (r && expected_value(text) != r->feature_window_size)
        fault("--feature-window-size read wrongly", text);
}

void log_filter(std::string_view text) {
    std::vector<std::string> warnings;
    auto spec = orvale::log::parse_filter_spec(text, &warnings);
    for (std::string_view target : {"", "frontdesk", "image_tracker::ros", "grabline_dc1394"}) {
        (void)spec.level_for(target);
    }
    (void)spec.level_for(text);
}

void browser(std::string_view text) {
    // The environment cannot hold a NUL byte: the variable ends at the first one.
    const std::string env(text.substr(0, text.find('\0')));
    const std::string url = "http://127.0.0.1:3440/?token=abc";
    for (const auto& argv : orvale::browser_commands(env.c_str(), url)) {
        if (argv.empty() || argv[0].empty()) fault("browser command without a program", text);
        bool has_url = false;
        for (const auto& w : argv) has_url = has_url || w.find(url) != std::string::npos;
        if (!has_url) fault("browser command without the address", text);
    }
}

void host_port(std::string_view text) {
    auto parts = orvale::parse_host_port(text);
    if (!parts) {
        if (text.find(':') != std::string_view::npos) fault("address with a colon refused", text);
        return;
    }
    if (parts->written_host() + ":" + parts->port != text) fault("address parts differ from the text", text);
    if (parts->port.find(':') != std::string::npos) fault("port holds a colon", text);
    auto port = orvale::parse_unsigned<std::uint16_t>(parts->port);
    if (port && expected_value(parts->port) != *port) fault("port read wrongly", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
        case 0:
            force_raw8(text);
            break;
        case 1:
            binning(text);
            break;
        case 2:
            feature_window_size(text);
            break;
        case 3:
            log_filter(text);
            break;
        case 4:
            browser(text);
            break;
        default:
            host_port(text);
            break;
    }
    return 0;
}
