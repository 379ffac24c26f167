#include "orvale/peer_log.h"

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvale/json_read.h"

namespace {

using namespace std::chrono_literals;
using orvale::RefusalLog;

TEST(PeerText, LongValuesAreCutAndControlCharactersEscaped) {
    struct Case {
        const char* what;
        std::string in, plain, quoted;
    };
    const std::string a128(128, 'a');
    const Case cases[] = {
        {"short", "set_tracking", "set_tracking", "\"set_tracking\""},
        {"quote and backslash", "a\"b\\c", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line breaks and escape sequences", "a\nb\r\x1b[2J\x7f", "a\\nb\\r\\u{1b}[2J\\u{7f}",
         "\"a\\nb\\r\\u{1b}[2J\\u{7f}\""},
        {"NUL", std::string("a\0b", 3), "a\\u{0}b", "\"a\\0b\""},
        {"C1 control and bidirectional override", "\xc2\x9b x \xe2\x80\xae y", "\\u{9b} x \\u{202e} y",
         "\"\\u{9b} x \\u{202e} y\""},
        {"invalid UTF-8", "a\xff", "a\\xff", "\"a\\xff\""},
        {"exactly 128 characters", a128, a128, "\"" + a128 + "\""},
        {"129 characters", a128 + "b", a128 + "... (129 bytes)", "\"" + a128 + "\"... (129 bytes)"},
        {"a megabyte", std::string(1'000'000, 'x'), std::string(128, 'x') + "... (1000000 bytes)",
         "\"" + std::string(128, 'x') + "\"... (1000000 bytes)"},
        // Characters are counted whole: a cut never splits one.
        {"multi-byte characters", std::string(127, 'a') + "\xc3\xa9\xc3\xa9",
         std::string(127, 'a') + "\xc3\xa9... (131 bytes)",
         "\"" + std::string(127, 'a') + "\xc3\xa9\"... (131 bytes)"},
        // Escaping makes the shown part longer, never the number of characters taken.
        {"control characters only", std::string(200, '\x01'),
         [] {
             std::string s;
             for (int i = 0; i < 128; ++i) s += "\\u{1}";
             return s + "... (200 bytes)";
         }(),
         [] {
             std::string s = "\"";
             for (int i = 0; i < 128; ++i) s += "\\u{1}";
             return s + "\"... (200 bytes)";
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(orvale::peer_text(c.in), c.plain);
        EXPECT_EQ(orvale::quote_peer_text(c.in), c.quoted);
    }
}

TEST(PeerText, JsonErrorsCutTheTokenTheyQuote) {
    // A string of a megabyte with a control character near its end: the library quotes the
    // whole string read so far as its "last read" token.
    const std::string body = "{\"name\":\"" + std::string(1'000'000, 'a') + "\x01\"}";
    auto r = orvale::read_json(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(),
              "[json.exception.parse_error.101] parse error at line 1, column 1000010: syntax error while "
              "parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001; "
              "last read: '\"" +
                  std::string(127, 'a') + "... (1000009 bytes)'");

    // What the library says it expected after the token stays whole.
    auto key = orvale::read_json("{\"" + std::string(300, 'k') + "\x02");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().to_text(),
              "[json.exception.parse_error.101] parse error at line 1, column 303: syntax error while "
              "parsing object key - invalid string: control character U+0002 (STX) must be escaped to "
              "\\u0002; last read: '\"" +
                  std::string(127, 'k') + "... (309 bytes)'; expected string literal");

    // A short token is quoted as the library wrote it.
    auto shortly = orvale::read_json("[tru]");
    ASSERT_FALSE(shortly);
    EXPECT_EQ(shortly.error().to_text(),
              "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while parsing "
              "value - invalid literal; last read: '[tru]'");
}

TEST(PeerText, RefusalsNameAStringValueCut) {
    EXPECT_EQ(orvale::describe_json_value(nlohmann::json("a\u0001b")), "string \"a\\u{1}b\"");
    EXPECT_EQ(orvale::describe_json_value(nlohmann::json(std::string(5000, 'z'))),
              "string \"" + std::string(128, 'z') + "\"... (5000 bytes)");
}

// A refusal log whose records go into a text.
struct Recorded {
    std::ostringstream out;
    std::shared_ptr<spdlog::logger> logger =
        std::make_shared<spdlog::logger>("refusals", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
    Recorded() { logger->set_pattern("%l %v"); }
    std::string take() {
        std::string s = out.str();
        out.str("");
        return s;
    }
};

TEST(RefusalLog, TheFirstFewOfAPeerAreLoggedAndTheRestSummarisedAfterTheInterval) {
    Recorded rec;
    RefusalLog log(rec.logger);
    const auto t0 = RefusalLog::Clock::time_point{} + 1h;
    std::vector<bool> a;
    for (int i = 0; i < 1000; ++i) a.push_back(log.admit("127.0.0.1", t0 + i * 1ms));
    EXPECT_EQ(std::vector<bool>(a.begin(), a.begin() + 6),
              (std::vector<bool>{true, true, true, true, true, false}));
    EXPECT_EQ(std::count(a.begin(), a.end(), true), 5);
    // Another peer has a count of its own.
    EXPECT_TRUE(log.admit("127.0.0.2", t0 + 2s));
    EXPECT_EQ(rec.take(), "");
    // Once the interval is over, the next refusal from any peer brings the summary.
    EXPECT_TRUE(log.admit("127.0.0.2", t0 + 10s));
    EXPECT_EQ(rec.take(), "warning 995 more refusals from 127.0.0.1 in 10 s were not logged\n");
    // The peer starts a new interval; one that was within its limit leaves no summary.
    EXPECT_TRUE(log.admit("127.0.0.1", t0 + 10s));
    EXPECT_TRUE(log.admit("127.0.0.1", t0 + 21s));
    EXPECT_EQ(rec.take(), "");
}

TEST(RefusalLog, APeerThatGoesOnIsSummarisedAtItsOwnNextRefusal) {
    Recorded rec;
    RefusalLog log(rec.logger, RefusalLog::Limits{2, 1s, 16});
    const auto t0 = RefusalLog::Clock::time_point{} + 1h;
    std::vector<bool> got;
    for (int i = 0; i < 8; ++i) got.push_back(log.admit("::/64", t0 + i * 300ms));
    // Intervals start at 0 ms (refusals at 0, 300, 600, 900 ms) and at 1200 ms (1200 .. 2100).
    EXPECT_EQ(got, (std::vector<bool>{true, true, false, false, true, true, false, false}));
    EXPECT_EQ(rec.take(), "warning 2 more refusals from ::/64 in 1 s were not logged\n");
    EXPECT_TRUE(log.admit("", t0 + 5s));
    EXPECT_EQ(rec.take(), "warning 2 more refusals from ::/64 in 1 s were not logged\n");
}

TEST(RefusalLog, PeersPastTheLimitAreCountedTogether) {
    Recorded rec;
    RefusalLog log(rec.logger, RefusalLog::Limits{1, 10s, 2});
    const auto t0 = RefusalLog::Clock::time_point{} + 1h;
    EXPECT_TRUE(log.admit("10.0.0.1", t0));
    EXPECT_TRUE(log.admit("10.0.0.2", t0));
    EXPECT_TRUE(log.admit("10.0.0.3", t0));
    EXPECT_FALSE(log.admit("10.0.0.4", t0));
    EXPECT_FALSE(log.admit("10.0.0.1", t0));
    log.admit("10.0.0.1", t0 + 10s);
    EXPECT_EQ(rec.take(),
              "warning 1 more refusals from 10.0.0.1 in 10 s were not logged\n"
              "warning 1 more refusals from other peers in 10 s were not logged\n");
}

}  // namespace
