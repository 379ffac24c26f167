/*
 * Checks the way from a frame to the event text a page receives. A connection's path becomes a
 * selector, the selector decides by the frame's name whether the connection takes it, and the
 * frame with its JPEG is written once as a shared event. That event is then completed for each
 * connection with a time and a key. The writers for coordinates, times and base64 are also tested
 * alone, and the expected texts are compared exactly, so a change in field order or spacing fails
 * here.
 */
#include "frame_event.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace http_video_streaming::detail {
namespace {

TEST(SelectorForPath, FollowsTheEventsPathAndItsSeparator) {
    struct Case {
        const char* path;
        bool named_only;
        const char* want;  // "all", "none", "named:<text>" or "unknown"
    };
    // After the events path exactly one character is dropped, whichever it is, so "Xcam1" and
    // "/cam1" both name cam1. A lone separator gives an empty name, which is not the same as all
    // frames. `named_only` changes the bare path and nothing else.
    const Case cases[] = {
        {"/orvale-events", false, "all"},
        {"/orvale-events", true, "none"},
        {"/orvale-events/cam1", false, "named:cam1"},
        {"/orvale-events/cam1", true, "named:cam1"},
        {"/orvale-eventsXcam1", false, "named:cam1"},
        {"/orvale-events/", false, "named:"},
        {"/orvale-event", false, "unknown"},
        {"/other", false, "unknown"},
        {"", false, "unknown"},
    };
    for (const auto& c : cases) {
        auto s = selector_for_path(c.path, "/orvale-events", c.named_only);
        // The missing selector is ruled out first, since the later branches read through `s`.
        std::string got = !s                                          ? "unknown"
                          : s->kind == FrameSelector::Kind::AllFrames ? "all"
                          : s->kind == FrameSelector::Kind::NoFrames  ? "none"
                                                                      : "named:" + s->name;
        EXPECT_EQ(got, c.want) << c.path << " named_only=" << c.named_only;
    }
}

TEST(SelectorTakes, NamedSelectorsTakeOnlyFramesOfTheirName) {
    FirehoseFrame unnamed, cam1, cam2;
    cam1.name = "cam1";
    cam2.name = "cam2";
    const FrameSelector all{FrameSelector::Kind::AllFrames, {}}, none{FrameSelector::Kind::NoFrames, {}},
        named{FrameSelector::Kind::Named, "cam1"}, empty{FrameSelector::Kind::Named, ""};
    EXPECT_TRUE(selector_takes(all, unnamed));
    EXPECT_TRUE(selector_takes(all, cam1));
    EXPECT_FALSE(selector_takes(none, cam1));
    EXPECT_TRUE(selector_takes(named, cam1));
    EXPECT_FALSE(selector_takes(named, cam2));
    EXPECT_FALSE(selector_takes(named, unnamed));
    EXPECT_FALSE(selector_takes(empty, unnamed)) << "a frame without a name never goes to a named connection";
}

TEST(CoordinateU16, TruncatesAndSaturates) {
    const float inf = std::numeric_limits<float>::infinity();
    // Converting a float outside the target's range is undefined in C++, so the ends have to be
    // caught before the cast. The fraction is cut, not rounded: 65534.9 gives 65534. NaN gives 0.
    const std::pair<float, std::uint16_t> cases[] = {
        {12.9f, 12},       {0.2f, 0},         {0.0f, 0},    {-0.5f, 0}, {-5.0f, 0},         {65534.9f, 65534},
        {65535.0f, 65535}, {70000.0f, 65535}, {inf, 65535}, {-inf, 0},  {std::nanf(""), 0},
    };
    for (auto [in, want] : cases) EXPECT_EQ(coordinate_u16(in), want) << in;
}

TEST(Rfc3339Utc, UsesTheFewestExactFractionDigits) {
    const std::int64_t t = 1519905605;  // 2018-03-01T12:00:05Z
    // Digits come in groups of three: none, 3, 6 or 9, the fewest that lose nothing. So
    // 120,000,000 ns is written .120 rather than .12, and 1,000 ns needs six digits.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "2018-03-01T12:00:05Z"},
        {120'000'000, "2018-03-01T12:00:05.120Z"},
        {1'000'000, "2018-03-01T12:00:05.001Z"},
        {123'456'000, "2018-03-01T12:00:05.123456Z"},
        {1'000, "2018-03-01T12:00:05.000001Z"},
        {123'456'789, "2018-03-01T12:00:05.123456789Z"},
        {1, "2018-03-01T12:00:05.000000001Z"},
    };
    for (auto [ns, want] : cases) EXPECT_EQ(rfc3339_utc(grabline::DateTime{t, ns, 0}), want);
    // The seconds already count in UTC, so an offset of 3600 must not move the printed hour.
    EXPECT_EQ(rfc3339_utc(grabline::DateTime{0, 0, 3600}), "1970-01-01T00:00:00Z")
        << "the offset is not applied";
}

TEST(AppendBase64, StandardAlphabetWithPadding) {
    // One byte left over gives two padding signs, two bytes give one. The last row has bytes above
    // 0x7f, which must be read as unsigned, and produces the '/' of the alphabet.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xd8\xff\xfe", "/9j//g=="}};
    for (const auto& [in, want] : cases) {
        // Starts non-empty to show that the text is appended and what was there is kept.
        std::string out = "x";
        append_base64(out, std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
        EXPECT_EQ(out, "x" + want);
    }
}

// Builds a frame numbered 7, the `fno` in the expected texts below.
FirehoseFrame frame_with(std::vector<std::pair<float, float>> points,
                         std::optional<image_tracker::Shape> valid, std::optional<std::string> name) {
    FirehoseFrame f;
    f.frame.frame_number = 7;
    for (auto [x, y] : points) {
        image_tracker::FoundPoint p{};
        p.x = x;
        p.y = y;
        f.found_points.push_back(p);
    }
    f.valid_display = std::move(valid);
    f.name = std::move(name);
    return f;
}

TEST(SharedEvent, WritesTheWholeFrameEvent) {
    // Three bytes make exactly four base64 characters, "/9j/", with no padding.
    const std::uint8_t jpeg[] = {0xff, 0xd8, 0xff};
    const grabline::DateTime ts{1519905605, 120'000'000, 0};
    struct Case {
        FirehoseFrame frame;
        const char* want;
    };
    // The first row passes its points through the clamping: (12.9, 0.2) gives [12,0], (NaN, 1e6)
    // gives [0,65535] and (-3, 65535.5) gives [0,65535]. The quote in the name is escaped. A shape
    // with parameters is written as an object, one without as a bare string, and a missing one as
    // null.
    const Case cases[] = {
        {frame_with({{12.9f, 0.2f}, {std::nanf(""), 1e6f}, {-3.0f, 65535.5f}},
                    image_tracker::Shape{image_tracker::CircleParams{320, 240, 100}}, "cam\"1"),
         "data: "
         "{\"firehose_frame_data_url\":\"data:image/jpeg;base64,/9j/\",\"found_points\":[[12,0],[0,65535],"
         "[0,65535]],\"valid_display\":{\"Circle\":{\"center_x\":320,\"center_y\":240,\"radius\":100}},"
         "\"fno\":7,"
         "\"ts\":\"2018-03-01T12:00:05.120Z\",\"ck\":3,\"name\":\"cam\\\"1\"}\n\n"},
        {frame_with({}, std::nullopt, std::nullopt),
         "data: {\"firehose_frame_data_url\":\"data:image/jpeg;base64,/9j/\",\"found_points\":[],"
         "\"valid_display\":null,\"fno\":7,\"ts\":\"2018-03-01T12:00:05.120Z\",\"ck\":3,\"name\":null}\n\n"},
        {frame_with({}, image_tracker::Shape{image_tracker::Everything{}}, std::nullopt),
         "data: {\"firehose_frame_data_url\":\"data:image/jpeg;base64,/9j/\",\"found_points\":[],"
         "\"valid_display\":\"Everything\",\"fno\":7,\"ts\":\"2018-03-01T12:00:05.120Z\",\"ck\":3,\"name\":"
         "null}\n\n"},
    };
    for (const auto& c : cases) {
        const SharedEvent ev = make_shared_event(c.frame, jpeg);
        EXPECT_EQ(ev.for_connection(ts, 3).to_string(), c.want);
    }
}

TEST(SharedEvent, PagesShareTheImageTextAndDifferOnlyInTsAndCk) {
    const std::vector<std::uint8_t> jpeg(3000, 0x5a);
    const SharedEvent ev = make_shared_event(frame_with({{1, 2}}, std::nullopt, std::nullopt), jpeg);
    const auto a = ev.for_connection(grabline::DateTime{100, 0, 0}, 0);
    // The largest 64-bit key must come out in full as decimal digits. 101 s and 5,000,000 ns after
    // the epoch read 00:01:41.005.
    const auto b = ev.for_connection(grabline::DateTime{101, 5'000'000, 0}, 18446744073709551615ull);
    ASSERT_EQ(a.parts().size(), b.parts().size());
    // Compares the pointers, not the texts: equal contents in two buffers would fail.
    EXPECT_EQ(a.parts().front().get(), b.parts().front().get()) << "the image text is shared, not copied";
    EXPECT_NE(b.to_string().find("\"ts\":\"1970-01-01T00:01:41.005Z\",\"ck\":18446744073709551615,\"name\""),
              std::string::npos);
    // The first line break is the second byte from the end, so the only ones are the two that
    // close the event. One inside the data would split it.
    EXPECT_EQ(a.to_string().find('\n'), a.size() - 2);
}

}  // namespace
}  // namespace http_video_streaming::detail
