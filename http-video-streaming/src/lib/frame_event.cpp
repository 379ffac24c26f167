/*
 * Decides which connections take a frame and turns the frame into the text of a server-sent event.
 * make_shared_event writes the JSON once, in two parts with a gap where the values of "ts" and
 * "ck" go, and for_connection fills that gap for each page, so the long base64 text is built once
 * and shared. The pieces must fit to the character: the head ends just after the opening quote of
 * "ts", and the page's own part has to close it.
 */
#include "frame_event.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <openssl/evp.h>

#include "orvale/json_writer.h"

namespace http_video_streaming::detail {

std::optional<FrameSelector> selector_for_path(std::string_view path, std::string_view events_path,
                                               bool named_only) {
    if (path == events_path) {
        return FrameSelector{named_only ? FrameSelector::Kind::NoFrames : FrameSelector::Kind::AllFrames, {}};
    }
    // The longer size keeps the substr offset within the path. With events path "/events",
    // "/events/cam" selects the name "cam", while "/events/" selects the empty name, which a frame
    // without a name does not match.
    if (path.size() > events_path.size() && path.starts_with(events_path)) {
        return FrameSelector{FrameSelector::Kind::Named, std::string(path.substr(events_path.size() + 1))};
    }
    return std::nullopt;
}

bool selector_takes(const FrameSelector& selector, const FirehoseFrame& frame) {
    switch (selector.kind) {
        case FrameSelector::Kind::AllFrames:
            return true;
        case FrameSelector::Kind::NoFrames:
            return false;
        case FrameSelector::Kind::Named:
            return frame.name && *frame.name == selector.name;
    }
    return false;
}

std::uint16_t coordinate_u16(float v) {
    if (!(v > 0.0f)) return 0;  // NaN, zero and negatives
    // Tested before the cast, because converting a float outside the target's range is undefined.
    // 12.9 becomes 12 and 70000 becomes 65535.
    if (v >= 65535.0f) return 65535;
    return static_cast<std::uint16_t>(v);
}

std::string rfc3339_utc(const grabline::DateTime& t) {
    std::time_t secs = static_cast<std::time_t>(t.unix_seconds);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buf, static_cast<std::size_t>(n));
    const std::uint32_t ns = t.nanoseconds;
    if (ns != 0) {
        // The coarsest exact unit is tried first: 500'000'000 ns gives ".500", 1'500'000 ns gives
        // ".001500" and 1 ns gives ".000000001".
        if (ns % 1'000'000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%03u", ns / 1'000'000);
        } else if (ns % 1'000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%06u", ns / 1'000);
        } else {
            n = std::snprintf(buf, sizeof buf, ".%09u", ns);
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    out.push_back('Z');
    return out;
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    // Every started group of 3 bytes becomes 4 characters, so 4 bytes need 4 * (6 / 3) = 8.
    const std::size_t len = 4 * ((bytes.size() + 2) / 3);
    // EVP_EncodeBlock writes a terminating NUL after the text.
    out.resize(start + len + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start), bytes.data(),
                                        static_cast<int>(bytes.size()));
    // Cuts the NUL off again, so that the JSON continues directly after the text.
    out.resize(start + static_cast<std::size_t>(written));
}

frontdesk::EventChunk SharedEvent::for_connection(const grabline::DateTime& ts, std::uint64_t ck) const {
    std::string own = rfc3339_utc(ts);
    own += "\",\"ck\":";
    orvale::json::append_number(own, ck);
    // Only `own` is new text; the head and tail are passed as shared pointers, which keep them
    // alive as long as a chunk holds them.
    return frontdesk::EventChunk({head, std::make_shared<const std::string>(std::move(own)), tail});
}

SharedEvent make_shared_event(const FirehoseFrame& frame, std::span<const std::uint8_t> jpeg) {
    std::string h;
    // A point takes at most 14 characters, as in "[65535,65535],", so 16 for each leaves room to
    // spare.
    h.reserve(4 * (jpeg.size() + 2) / 3 + 128 + 16 * frame.found_points.size());
    h += "data: {\"firehose_frame_data_url\":\"data:image/jpeg;base64,";
    append_base64(h, jpeg);
    h += "\",\"found_points\":[";
    bool first = true;
    for (const auto& p : frame.found_points) {
        if (!first) h.push_back(',');
        first = false;
        h.push_back('[');
        orvale::json::append_number(h, static_cast<std::uint64_t>(coordinate_u16(p.x)));
        h.push_back(',');
        orvale::json::append_number(h, static_cast<std::uint64_t>(coordinate_u16(p.y)));
        h.push_back(']');
    }
    h += "],\"valid_display\":";
    // Three forms reach the page: null when the frame has no valid display, an object keyed by the
    // shape's name for a circle, and otherwise a bare name in quotes.
    if (!frame.valid_display) {
        h += "null";
    } else if (const auto* c = std::get_if<image_tracker::CircleParams>(&*frame.valid_display)) {
        h += "{\"";
        h += image_tracker::CircleParams::name;
        h += "\":{\"center_x\":";
        orvale::json::append_number(h, static_cast<std::uint64_t>(c->center_x));
        h += ",\"center_y\":";
        orvale::json::append_number(h, static_cast<std::uint64_t>(c->center_y));
        h += ",\"radius\":";
        orvale::json::append_number(h, static_cast<std::uint64_t>(c->radius));
        h += "}}";
    } else {
        h += '"';
        h += image_tracker::Everything::name;
        h += '"';
    }
    h += ",\"fno\":";
    orvale::json::append_number(h, frame.frame.frame_number);
    h += ",\"ts\":\"";

    std::string t = ",\"name\":";
    if (frame.name) {
        orvale::json::append_string(t, *frame.name);
    } else {
        t += "null";
    }
    // The empty line ends the event; without it the browser would not deliver the event to the
    // page.
    t += "}\n\n";
    return SharedEvent{std::make_shared<const std::string>(std::move(h)),
                       std::make_shared<const std::string>(std::move(t))};
}

}  // namespace http_video_streaming::detail
