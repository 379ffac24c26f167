// The version-check service's answer: the response body through its reader and, when it names a
// version, the notice printed for it. A version that reads must print as a text that reads back
// the same, and the printed notice must hold no control character (C0, DEL or C1) apart from its
// closing line feed, whatever bytes the service sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "orvale_app/semver.h"
#include "orvale_app/version_check.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The first control character of a text read as UTF-8 where it is well formed; bytes of broken
// sequences are not characters and are passed over.
bool has_control(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < t.size()) {
            auto d = static_cast<unsigned char>(t[i + 1]);
            if (d >= 0x80 && d <= 0x9f) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto response = orvale::parse_version_response(body);
    if (!response) return 0;

    const std::string text = response->available.to_string();
    auto again = orvale::SemanticVersion::parse(text);
    if (!again || again->to_string() != text) fault("version does not read back", text);
    if (compare_precedence(*again, response->available) != 0) fault("version ranks apart from itself", text);

    if (has_control(orvale::strip_control_characters(response->message)))
        fault("control character kept", response->message);

    orvale::LatestKnownVersion latest(*orvale::SemanticVersion::parse("0.0.0-0"));
    std::ostringstream out;
    bool shown = orvale::check_new_version(body, latest, "orvale", out);
    std::string notice = out.str();
    if (shown != !notice.empty()) fault("notice and result disagree", notice);
    if (shown) {
        if (notice.back() != '\n') fault("notice without its line feed", notice);
        notice.pop_back();
        if (has_control(notice)) fault("notice holds a control character", notice);
    }
    return 0;
}
