// Session cookies and tokens: which Cookie headers give a session key, which are refused with
// a warning, and which are silently ignored; checked over loopback HTTP on a file route and on
// the callback route.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace frontdesk::testing {
namespace {

using ::testing::HasSubstr;

// Accepted means that the token's key becomes the session key. Refused means that a token was
// found but failed its checks, which logs a warning; Ignored means that no token was seen, so
// nothing is logged about one. The file route answers both of the last two with a new cookie, the
// callback route with status 400.
enum class Outcome { Accepted, Refused, Ignored };

constexpr const char* kHs256 = R"({"typ":"JWT","alg":"HS256"})";

// Pastes `extra` unchanged before the closing brace, so it must be empty or begin with a comma:
// `,"exp":5` gives `{"key":"...","exp":5}`. Working on text rather than on a JSON object lets a
// case repeat the `key` member, which an object would merge into one.
std::string claims_for(const SessionKey& key, const std::string& extra = "") {
    return R"({"key":")" + key.to_string() + "\"" + extra + "}";
}

// Each entry of `cookie_lines` is a complete header line, so two entries send two Cookie headers
// and an empty list sends none.
struct Case {
    std::string name;
    std::vector<std::string> cookie_lines;
    Outcome outcome;
};

class Sessions : public ::testing::Test {
protected:
    // Must stay declared before `secret`, whose initializer reads it. GoogleTest builds the
    // fixture anew for each TEST_F, so each test has its own server and its own key.
    Served served;
    SessionKey key = SessionKey::new_random();
    std::string secret = served.secret;

    std::string good() { return mint_token(kHs256, claims_for(key), secret); }
    // The signature is valid here, so a refusal can only come from the claims in `extra`.
    std::string with_claims(const std::string& extra) {
        return mint_token(kHs256, claims_for(key, extra), secret);
    }

    // Built on demand rather than as a constant, because the tokens depend on the fixture's random
    // key, on the server's secret and on the current time.
    std::vector<Case> cases() {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // An hour on either side of now keeps the expected outcomes stable however long the loop
        // over the cases takes.
        const std::string past = std::to_string(now - 3600);
        const std::string future = std::to_string(now + 3600);
        const std::string c = "Cookie: orvale-client=";
        std::string g = good();
        // When the cookie name occurs twice, the later value decides: bad then valid is accepted,
        // valid then bad is refused. The signature has to fit the algorithm that the header names,
        // so HS384 passes with a SHA384 signature and fails with a SHA256 one. A byte that is not
        // UTF-8 makes the line count as absent, even with a valid token after it.
        return {
            {"valid token", {c + g}, Outcome::Accepted},
            {"among other cookies, with blanks",
             {"Cookie: a=b; orvale-client = " + g + " ; junk ; z=1"},
             Outcome::Accepted},
            {"in a second Cookie header", {"Cookie: a=b", c + g}, Outcome::Accepted},
            {"bad value, then the valid token",
             {"Cookie: orvale-client=nonsense; orvale-client=" + g},
             Outcome::Accepted},
            {"valid token, then a bad value",
             {"Cookie: orvale-client=" + g + "; orvale-client=nonsense"},
             Outcome::Refused},
            {"other secret", {c + mint_token(kHs256, claims_for(key), "another-secret")}, Outcome::Refused},
            {"alg none, no signature",
             {c + mint_token(R"({"typ":"JWT","alg":"none"})", claims_for(key), "", "")},
             Outcome::Refused},
            {"alg none, HMAC signature",
             {c + mint_token(R"({"alg":"none"})", claims_for(key), secret)},
             Outcome::Refused},
            {"RS256 with the secret as HMAC key",
             {c + mint_token(R"({"alg":"RS256"})", claims_for(key), secret)},
             Outcome::Refused},
            {"HS384",
             {c + mint_token(R"({"typ":"JWT","alg":"HS384"})", claims_for(key), secret, "SHA384")},
             Outcome::Accepted},
            {"HS512",
             {c + mint_token(R"({"typ":"JWT","alg":"HS512"})", claims_for(key), secret, "SHA512")},
             Outcome::Accepted},
            {"HS384 header, HS256 signature",
             {c + mint_token(R"({"alg":"HS384"})", claims_for(key), secret)},
             Outcome::Refused},
            {"header without alg",
             {c + mint_token(R"({"typ":"JWT"})", claims_for(key), secret)},
             Outcome::Refused},
            {"exp in the past", {c + with_claims(",\"exp\":" + past)}, Outcome::Refused},
            {"exp in the future", {c + with_claims(",\"exp\":" + future)}, Outcome::Accepted},
            {"iat in the future", {c + with_claims(",\"iat\":" + future)}, Outcome::Refused},
            {"iat in the past", {c + with_claims(",\"iat\":" + past)}, Outcome::Accepted},
            {"nbf in the future", {c + with_claims(",\"nbf\":" + future)}, Outcome::Refused},
            {"exp not a whole number", {c + with_claims(",\"exp\":" + future + ".5")}, Outcome::Refused},
            {"exp as text", {c + with_claims(",\"exp\":\"" + future + "\"")}, Outcome::Refused},
            {"other claims ignored", {c + with_claims(",\"sub\":\"x\",\"aud\":[1]")}, Outcome::Accepted},
            {"duplicate key",
             {c + mint_token(kHs256, claims_for(key, ",\"key\":\"" + key.to_string() + "\""), secret)},
             Outcome::Refused},
            {"key not a UUID", {c + mint_token(kHs256, R"({"key":"not-a-uuid"})", secret)}, Outcome::Refused},
            {"key missing", {c + mint_token(kHs256, R"({"kee":"x"})", secret)}, Outcome::Refused},
            {"claims not an object", {c + mint_token(kHs256, R"(["key"])", secret)}, Outcome::Refused},
            {"bad base64 in the header", {c + "e!yJ." + g.substr(g.find('.') + 1)}, Outcome::Refused},
            {"bad base64 in the signature", {c + g.substr(0, g.rfind('.') + 1) + "***"}, Outcome::Refused},
            {"padded signature", {c + g + "="}, Outcome::Refused},
            {"one dot only", {c + g.substr(0, g.rfind('.'))}, Outcome::Refused},
            {"three dots", {c + "eyJ9." + g}, Outcome::Refused},
            {"empty value", {c}, Outcome::Refused},
            {"name in another letter case", {"Cookie: Orvale-Client=" + g}, Outcome::Ignored},
            {"no cookie header", {}, Outcome::Ignored},
            {"piece without =", {"Cookie: orvale-client"}, Outcome::Ignored},
            {"not UTF-8", {"Cookie: x=\xff; orvale-client=" + g}, Outcome::Ignored},
        };
    }
};

// Status 200 is expected for every case, since a bad token never blocks a file. The new cookie
// tells Accepted from the other two outcomes, and the warning tells Refused from Ignored.
TEST_F(Sessions, FileRouteStartsASessionUnlessTheTokenVerifies) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // Created inside the loop and before the request, so that the count of 0 or 1 covers this
        // case alone.
        LogRecorder rec;
        auto r = request_from(fresh_peer(), served.port(), "GET", "/index.html", c.cookie_lines);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header_lines("Set-Cookie").size(), c.outcome == Outcome::Accepted ? 0u : 1u);
        EXPECT_EQ(rec.matching("client passed token").size(), c.outcome == Outcome::Refused ? 1u : 0u);
    }
}

TEST_F(Sessions, ALongTokenIsLoggedCut) {
    // The header names an algorithm of 300 characters.
    const std::string token =
        mint_token(R"({"typ":"JWT","alg":")" + std::string(300, 'X') + "\"}", "{}", secret);
    // Length of the token once its signature is replaced by the marker. The header JSON has 322
    // bytes, which encode to 430 characters; a dot and the 3 characters of the claims put the last
    // dot at index 434, and the 21 characters of the marker make 455.
    const std::size_t redacted = token.rfind('.') + std::string_view(".<signature redacted>").size();
    LogRecorder rec;
    EXPECT_EQ(request(served.port(), "GET", "/index.html", {"Cookie: orvale-client=" + token}).status, 200);
    auto warns = rec.matching("client passed token ");
    ASSERT_EQ(warns.size(), 1u);
    // Both cuts fall at 128 characters, and each is followed by the full length of its own text:
    // 455 for the redacted token, 300 for the algorithm name. The shown part of the token lies
    // wholly within its encoded header. The name's quotes appear escaped because the error text is
    // itself quoted.
    EXPECT_EQ(warns[0].text, "client passed token \"" + token.substr(0, 128) + "\"... (" +
                                 std::to_string(redacted) +
                                 " bytes), resulting in error: \"unsupported algorithm \\\"" +
                                 std::string(128, 'X') + "\\\"... (300 bytes)\"");
}

TEST_F(Sessions, CallbackArrivesWithTheTokensKeyOrIsRefused) {
    const std::string body = R"({"name":"reset_background","args":null})";
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        LogRecorder rec;
        auto r = request_from(fresh_peer(), served.port(), "POST", "/callback", c.cookie_lines, body);
        // Unlike the file route, this route hands out no new session, not even after a refusal.
        EXPECT_TRUE(r.header_lines("Set-Cookie").empty());
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, "");
        // Does not wait, so an accepted callback must already be queued when its response has been
        // read. Taking it out here also keeps it from being mistaken for the result of a later
        // case that expects none.
        auto got = served.listeners[0].try_recv();
        if (c.outcome == Outcome::Accepted) {
            EXPECT_EQ(r.status, 200);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->session_key, key);
            EXPECT_TRUE(rec.matching("no client key in callback").empty());
        } else {
            EXPECT_EQ(r.status, 400);
            EXPECT_FALSE(got);
            auto lines = rec.lines();
            // Stops the test before `back()` is called on an empty vector, which would be
            // undefined behaviour.
            ASSERT_FALSE(lines.empty());
            // The refusal comes after the warning about the token, when there was one.
            EXPECT_EQ(lines.back().text, "no client key in callback");
            EXPECT_EQ(lines.back().level, spdlog::level::err);
        }
    }
}

// Closes the loop without `mint_token`: the server makes the cookie, the test sends it back, and
// the key that reaches the listener must equal the one read from the token's claims.
TEST_F(Sessions, TokenMadeByTheServerIsAcceptedBackWithItsKey) {
    auto first = request(served.port(), "GET", "/");
    auto set = first.header("Set-Cookie");
    ASSERT_TRUE(set);
    // Keeps `name=value` and drops the attributes after the first semicolon, which belong in
    // Set-Cookie but not in a Cookie header.
    std::string pair = set->substr(0, set->find(';'));
    auto r = request(served.port(), "POST", "/callback", {"Cookie: " + pair}, R"(["x", 1])");
    EXPECT_EQ(r.status, 200);
    auto got = served.listeners[0].try_recv();
    ASSERT_TRUE(got);
    std::string token = pair.substr(pair.find('=') + 1);
    // The claims lie between the first and the last dot. In `aa.bbb.cc` the dots are at 2 and 6,
    // so the part starts at 3 and has 6 - 2 - 1 = 3 characters.
    auto claims = nlohmann::json::parse(
        b64url_decode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1)));
    EXPECT_EQ(got->session_key.to_string(), claims["key"]);
}

TEST(SessionKeys, TextFormRoundTripsAndNewKeysAreVersion4) {
    for (int i = 0; i < 64; ++i) {
        auto k = SessionKey::new_random();
        auto text = k.to_string();
        EXPECT_EQ(SessionKey::parse(text), k);
        // A UUID keeps its version in the high half of byte 6, which is 4 for random ones, and its
        // variant in the top two bits of byte 8, binary 10. The keys are random, so 64 rounds make
        // it unlikely that unset bits pass by chance.
        EXPECT_EQ(k.bytes[6] >> 4, 4);
        EXPECT_EQ(k.bytes[8] >> 6, 2);
    }
    // Parsing takes upper-case digits, while the text form is lower case.
    EXPECT_EQ(SessionKey::parse("0A6DFB59-4284-4C0F-8170-1172796E4805")->to_string(),
              "0a6dfb59-4284-4c0f-8170-1172796e4805");
    // One fault each: no text, one digit short, a digit where the first hyphen belongs, a letter
    // that is not hexadecimal, and braces. The last three have the full 36 characters, so a check
    // of the length alone would let them through.
    for (const char* bad : {"", "0a6dfb59-4284-4c0f-8170-1172796e480", "0a6dfb5904284-4c0f-8170-1172796e4805",
                            "0a6dfb59-4284-4c0f-8170-1172796e480g", "{0a6dfb59-4284-4c0f-8170-1172796e48}"})
        EXPECT_FALSE(SessionKey::parse(bad)) << bad;
}

}  // namespace
}  // namespace frontdesk::testing
