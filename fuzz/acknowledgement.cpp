// The reader of a page's frame acknowledgement: the "args" of a "firehose_callback" callback,
// read with the callback body's JSON reader and then decoded; an accepted time is written back
// in the form of the frame events.
#include <cstdint>
#include <string_view>

#include "frame_event.h"
#include "http_video_streaming/acknowledgement.h"
#include "json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto json = frontdesk::detail::parse_json(text, {});
    if (!json) return 0;
    auto inner = http_video_streaming::decode_firehose_callback_inner(*json);
    if (!inner) return 0;
    (void)http_video_streaming::detail::rfc3339_utc(inner->ts);
    return 0;
}
