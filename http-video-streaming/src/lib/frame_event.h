// Building the frame events that the streaming thread writes into each page's event stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frontdesk/types.h"
#include "grabline/frame.h"
#include "http_video_streaming/frame.h"

namespace http_video_streaming::detail {

// Which frames one connection takes, decided once from its request path: every frame, none,
// or only frames whose name equals `name`.
struct FrameSelector {
    enum class Kind { AllFrames, NoFrames, Named };
    Kind kind = Kind::AllFrames;
    std::string name;  // for Named
};

// The selector of a connection on `path` when the event stream lives at `events_path`; none when
// the path is not the events path or below it. The character after the events path is a
// separator and is skipped whatever it is.
std::optional<FrameSelector> selector_for_path(std::string_view path, std::string_view events_path,
                                               bool named_only);

// Whether a connection with this selector takes the frame.
bool selector_takes(const FrameSelector& selector, const FirehoseFrame& frame);

// A float pixel coordinate as the unsigned 16-bit integer the page reads: truncated toward
// zero and saturated to 0..65535, NaN as 0.
std::uint16_t coordinate_u16(float v);

// RFC 3339 text of a UTC instant: whole seconds without a fraction, else 3, 6 or 9 fraction
// digits (the fewest that are exact), and "Z".
std::string rfc3339_utc(const grabline::DateTime& t);

// The standard base64 text (with "=" padding, no line breaks) of `bytes`, appended to `out`.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// The parts of one frame's event that are the same for every page: everything up to the
// opening quote of "ts", and everything after "ck". Built once per frame, whatever the number
// of pages, and shared by the chunks of every page without being copied.
struct SharedEvent {
    std::shared_ptr<const std::string> head;  // data: {"firehose_frame_data_url":"data:...,"ts":"
    std::shared_ptr<const std::string> tail;  // ,"name":...}\n\n

    // The event of one page: the shared parts around its own "ts" and "ck".
    frontdesk::EventChunk for_connection(const grabline::DateTime& ts, std::uint64_t ck) const;
};

SharedEvent make_shared_event(const FirehoseFrame& frame, std::span<const std::uint8_t> jpeg);

}  // namespace http_video_streaming::detail
