// Reading a live-view page's frame acknowledgement.
#include "http_video_streaming/acknowledgement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace http_video_streaming {
namespace {

using nlohmann::json;

// The expected seconds are in UTC and the fraction is kept apart as whole nanoseconds, so no digit
// of a nine-digit fraction is lost.
TEST(ParseRfc3339, ReadsUtcAndOffsetsToTheNanosecond) {
    struct Case {
        const char* text;
        std::int64_t secs;
        std::uint32_t nanos;
    };
    // Every row with 1519905605 names the same second: 13:00:05.5+01:00 less an hour and
    // 11:30:05-00:30 plus half an hour are both 12:00:05 UTC. A short fraction is scaled up, so .5
    // gives 500,000,000 and .120 gives 120,000,000.
    const Case good[] = {
        {"2018-03-01T12:00:05Z", 1519905605, 0},
        {"2018-03-01T12:00:05.120Z", 1519905605, 120'000'000},
        {"2018-03-01T12:00:05.123456789Z", 1519905605, 123'456'789},
        {"2018-03-01T13:00:05.5+01:00", 1519905605, 500'000'000},
        {"2020-02-29T00:00:00Z", 1582934400, 0},
        {"2018-03-01T11:30:05-00:30", 1519905605, 0},
    };
    for (const auto& c : good) {
        auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->unix_seconds, c.secs) << c.text;
        EXPECT_EQ(t->nanoseconds, c.nanos) << c.text;
    }
    // A time needs its T, its offset and, after a dot, at least one digit; a numeric offset needs
    // its colon, and nothing may follow. The calendar counts too: 29 February passes above for
    // 2020 but not here for 2018, and April has no 31st.
    for (const char* bad : {"", "2018-03-01", "2018-03-01T12:00:05", "2018-03-01 12:00:05Z",
                            "2018-13-01T12:00:05Z", "2018-03-01T12:00:05.Z", "2018-03-01T12:00:05Zx",
                            "2018-03-01T12:00:05+0100", "2018-02-29T12:00:05Z", "2018-04-31T12:00:05Z"}) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    }
}

TEST(DecodeFirehoseCallbackInner, AcceptsBothShapesAndRefusesOthers) {
    // An object is read by field name, so `name` may be left out and unknown fields are ignored.
    // An array is read by position as ck, fno, ts, name.
    const json ok[] = {
        json::parse(R"({"ck":3,"fno":120,"ts":"2018-03-01T12:00:05.120Z","name":null})"),
        json::parse(R"([3,120,"2018-03-01T12:00:05.120Z",null])"),
        json::parse(R"({"ck":3,"fno":120,"ts":"2018-03-01T12:00:05.120Z","extra":[1]})"),
    };
    for (const auto& j : ok) {
        auto r = decode_firehose_callback_inner(j);
        ASSERT_TRUE(r) << j.dump() << ": " << r.error().to_text();
        EXPECT_EQ(r->ck, 3u);
        EXPECT_EQ(r->fno, 120u);
        EXPECT_EQ(r->ts, (grabline::DateTime{1519905605, 120'000'000, 0}));
        EXPECT_FALSE(r->name);
    }
    auto named = decode_firehose_callback_inner(json::parse(R"([0,1,"2018-03-01T12:00:05Z","cam1"])"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, "cam1");
    // Unlike the object, the array must have exactly four elements: without a name the fourth is
    // still written as null, so three are refused as well as five.
    for (const char* bad :
         {R"({"ck":-1,"fno":1,"ts":"2018-03-01T12:00:05Z"})",
          R"({"ck":1.5,"fno":1,"ts":"2018-03-01T12:00:05Z"})", R"({"ck":1,"fno":1,"ts":"yesterday"})",
          R"({"ck":1,"ts":"2018-03-01T12:00:05Z"})", R"([1,1,"2018-03-01T12:00:05Z"])",
          R"([1,1,"2018-03-01T12:00:05Z",null,5])", "null", R"("text")",
          R"({"ck":1,"fno":1,"ts":"2018-03-01T12:00:05Z","name":7})"}) {
        EXPECT_FALSE(decode_firehose_callback_inner(json::parse(bad))) << bad;
    }
}

// The limit is inclusive: 256 bytes are kept whole and 257 are refused, not cut short.
TEST(DecodeFirehoseCallbackInner, FrameNamesOver256BytesAreRefused) {
    const std::string longest(256, 'n');
    auto with_name = [](const std::string& name) {
        return json::array({1, 2, "2018-03-01T12:00:05Z", name});
    };
    auto kept = decode_firehose_callback_inner(with_name(longest));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->name, longest);
    for (std::size_t size : {257u, 1024u * 1024u}) {
        auto refused = decode_firehose_callback_inner(with_name(std::string(size, 'n')));
        ASSERT_FALSE(refused) << size;
        EXPECT_THAT(refused.error().to_text(), ::testing::HasSubstr("longer than 256 bytes"));
    }
}

TEST(Acknowledge, HandsOnDecodedOnesStampedWithTheirArrivalAndRefusesTheRest) {
    auto [tx, rx] = make_acknowledgement_channel();
    const auto before = grabline::DateTime::now_utc();
    // The outer result tells whether the JSON could be decoded, the bool inside it whether the
    // channel took the acknowledgement.
    auto handed_on = tx.acknowledge(json::parse(R"({"ck":3,"fno":120,"ts":"2018-03-01T13:00:05.120+01:00"})"),
                                    "127.0.0.1:5000");
    ASSERT_TRUE(handed_on) << handed_on.error().to_text();
    EXPECT_TRUE(*handed_on);
    auto ack = rx.try_recv();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->inner, (FirehoseCallbackInner{3, 120, {1519905605, 120'000'000, 0}, std::nullopt}));
    // The difference may have no value; -1 then stands in for it, so that case fails the check
    // too.
    EXPECT_TRUE(grabline::nanos_between(before, ack->arrived).value_or(-1) >= 0) << "stamped on arrival";

    auto refused = tx.acknowledge(json::parse(R"({"ck":3,"fno":120})"), "127.0.0.1:5000");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_debug_text(), "Error(\"missing field `ts`\", line: 0, column: 0)");
    EXPECT_EQ(rx.try_recv().error(), orvale::TryRecvError::Empty) << "nothing is handed on";

    // With the receiver gone, a well-formed acknowledgement is still no decoding error: the result
    // holds false.
    rx.reset();
    auto gone = tx.acknowledge(json::parse(R"([3,121,"2018-03-01T12:00:05Z",null])"), "127.0.0.1:5000");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone) << "the receiving end is gone";
}

}  // namespace
}  // namespace http_video_streaming
