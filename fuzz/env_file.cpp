// The .env file's text (found in the working directory or one of its parents). Every assignment
// read must name a variable that setenv takes (a letter or "_", then letters, digits and "_")
// and carry a value without a NUL byte, which setenv would cut short.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "orvale_app/env_file.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool is_name(std::string_view n) {
    if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
    for (char c : n) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, value] : orvale::parse_env_text(text)) {
        if (!is_name(name)) fault("not a variable name", name);
        if (value.find('\0') != std::string::npos) fault("value with a NUL byte", value);
        if (value.size() > text.size()) fault("value longer than the file", value);
    }
    return 0;
}
