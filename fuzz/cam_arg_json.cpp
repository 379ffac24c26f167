// The reader of a page's camera command (the "args" of a "to_camera" callback): any text is
// either refused with the reader's one-line message or read into a command whose printed form
// can be made.
#include <cstdint>
#include <string_view>

#include "orvale_app/cam_arg_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto command = orvale::cam_arg_from_json_text(text);
    if (command) (void)orvale::cam_arg_debug_text(*command);
    return 0;
}
