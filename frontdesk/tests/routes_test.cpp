// Routes, files, methods, cookies on every route and the Host/Origin checks, over real
// loopback HTTP connections.
#include "frontdesk/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>

#include "test_support.h"

namespace frontdesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Bodies are compared whole, so this text has to equal the index page that Served hands out, byte
// for byte.
const std::string kIndex = "<!doctype html><title>orvale</title>";

// GoogleTest builds a new fixture object for each TEST_F, so each test talks to its own server,
// with its own secret and listeners. A callback left unread in one test cannot turn up in another.
class Routes : public ::testing::Test {
protected:
    Served served;
};

// Wrong methods and unknown paths share one answer, 404 with an empty body: PUT on "/" is treated
// like "/missing", not given a 405.
TEST_F(Routes, EachTargetGetsItsStatusAndBody) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        std::string body;
    };
    // A doubled slash at the start, a "." segment, a trailing slash and a query all still lead to
    // the index page. A doubled slash further in does not, and names are case-sensitive. Any ".."
    // is a 404, plain or percent-encoded, even where it would resolve to a served file, as in
    // "/a/../index.html".
    const Case cases[] = {
        {"GET", "/", 200, kIndex},
        {"GET", "/index.html", 200, kIndex},
        {"GET", "/index.html?x=1", 200, kIndex},
        {"GET", "//index.html", 200, kIndex},
        {"GET", "/./index.html", 200, kIndex},
        {"GET", "/index.html/", 200, kIndex},
        {"GET", "/static/css/main.1a2b.css", 200, "body{margin:0}"},
        {"GET", "/plain.txt", 200, "stored as is"},
        {"GET", "/static//css/main.1a2b.css", 404, ""},
        {"GET", "/Index.html", 404, ""},
        {"GET", "/callback", 404, ""},
        {"GET", "/missing", 404, ""},
        {"GET", "/..", 404, ""},
        {"GET", "/../index.html", 404, ""},
        {"GET", "/a/../index.html", 404, ""},
        {"GET", "/%2e%2e/", 404, ""},
        {"GET", "/%2e%2e/index.html", 404, ""},
        {"GET", "*", 404, ""},
        {"GET", "/static/js/corrupt.js", 404, ""},
        {"GET", "/static/js/truncated.js", 404, ""},
        {"POST", "/index.html", 404, ""},
        {"POST", "/callback/", 404, ""},
        {"POST", "/orvale-events", 404, ""},
        {"PUT", "/", 404, ""},
        {"HEAD", "/", 404, ""},
        {"DELETE", "/orvale-events", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = request(served.port(), c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // No answer in the table declares a type, the stylesheet and the page included.
        EXPECT_FALSE(r.header("Content-Type"));
        if (c.status == 200) {
            EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
        }
        // Every route but the callback starts a session for a request without a cookie.
        EXPECT_EQ(r.header_lines("Set-Cookie").size(), 1u);
    }
}

TEST_F(Routes, SessionCookieCarriesASignedTokenWithAVersion4Key) {
    auto r = request(served.port(), "GET", "/");
    auto cookie = r.header("Set-Cookie");
    ASSERT_TRUE(cookie);
    EXPECT_THAT(*cookie, StartsWith("orvale-client="));
    // The flags keep scripts and other sites away from the token.
    const std::string flags = "; HttpOnly; SameSite=Strict; Path=/";
    ASSERT_THAT(*cookie, ::testing::EndsWith(flags));
    // 14 is the length of "orvale-client=". Taking that and the flags off the total length leaves
    // just the token.
    std::string token = cookie->substr(14, cookie->size() - 14 - flags.size());
    auto dot1 = token.find('.');
    auto dot2 = token.rfind('.');
    // With no dot both searches give npos, and with one dot both give its position, so unequal
    // results prove that there is a middle part to cut out.
    ASSERT_NE(dot1, dot2);
    EXPECT_EQ(b64url_decode(token.substr(0, dot1)), R"({"typ":"JWT","alg":"HS256"})");
    // The claims are written out again by dump() for the signature check below. That works because
    // a single member leaves no order to differ, and it needs the signed text to be compact JSON.
    auto claims = nlohmann::json::parse(b64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1)));
    ASSERT_EQ(claims.size(), 1u);
    std::string key = claims["key"];
    // A UUID is written as groups of 8-4-4-4-12 digits. Index 14 (8+1+4+1) opens the third group
    // and holds the version; index 19 (14+4+1) opens the fourth and holds the variant, which is 8,
    // 9, a or b.
    ASSERT_EQ(key.size(), 36u);
    EXPECT_EQ(key[14], '4');
    // The matcher is used in reverse: the key's one character is looked for within "89ab", so an
    // upper-case digit would fail.
    EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, key[19])));
    // The signature is HMAC-SHA-256 of the first two parts with the secret.
    EXPECT_EQ(token, mint_token(R"({"typ":"JWT","alg":"HS256"})", claims.dump(), served.secret));

    // Sent back, the cookie is kept: no new one.
    auto again = request(served.port(), "GET", "/index.html", {"Cookie: orvale-client=" + token});
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.header_lines("Set-Cookie").empty());
}

TEST_F(Routes, KeepAliveConnectionServesSeveralRequests) {
    // One Client is one connection. Each answer is read to its end before the next request goes
    // out, so nothing is pipelined.
    Client c(served.port());
    for (int i = 0; i < 3; ++i) {
        c.send_request("GET", "/index.html");
        auto r = c.read_response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, kIndex);
    }
}

TEST_F(Routes, TheCookieHeaderNeverReachesTheLog) {
    LogRecorder rec;
    auto [cookie, key] = served.new_session();
    auto r = request(served.port(), "GET", "/index.html", {cookie, "X-Probe: visible"});
    EXPECT_EQ(r.status, 200);
    // The first '=' ends the cookie's name, so what follows is the bare token.
    std::string token = cookie.substr(cookie.find('=') + 1);
    auto traces = rec.matching("got request from key");
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_THAT(traces[0].text, HasSubstr("Some(" + key.to_string() + ")"));
    // Proves that the request's headers are in the trace at all; otherwise the search for the
    // token below would pass without showing anything.
    EXPECT_THAT(traces[0].text, HasSubstr("visible"));
    for (const auto& line : rec.lines())
        EXPECT_THAT(line.text, ::testing::Not(HasSubstr(token))) << line.text;

    // A token that fails its check is logged with its signature hidden.
    std::string other =
        mint_token(R"({"typ":"JWT","alg":"HS256"})", R"({"key":")" + key.to_string() + "\"}", "x");
    // Drops the first request's lines, so that the single warning counted below belongs to the
    // badly signed token. That token has the right key and differs only in the secret it was
    // signed with.
    rec.clear();
    request(served.port(), "GET", "/", {"Cookie: orvale-client=" + other});
    auto warns = rec.matching("client passed token");
    ASSERT_EQ(warns.size(), 1u);
    // Only the part after the last dot has to be absent; the header and claims may appear.
    EXPECT_THAT(warns[0].text, ::testing::Not(HasSubstr(other.substr(other.rfind('.') + 1))));
}

TEST_F(Routes, HostMustNameTheLoopbackInterface) {
    struct Case {
        std::vector<std::string> headers;
        int status;
    };
    // The port has to be a number but is not compared with the server's own: both 3440 and 1 pass.
    // Names match in any letter case and only as a whole, so "localhost" as a mere prefix is
    // refused.
    const Case cases[] = {
        {{"Host: localhost"}, 200},
        {{"Host: localhost:3440"}, 200},
        {{"Host: LocalHost:1"}, 200},
        {{"Host: 127.0.0.1:3440"}, 200},
        {{"Host: [::1]:3440"}, 200},
        {{"Host: [::1]"}, 200},
        {{"Host: evil.example"}, 403},
        {{"Host: evil.example:3440"}, 403},
        {{"Host: localhost.evil.example"}, 403},
        {{"Host: 127.0.0.1.nip.io"}, 403},
        {{"Host: 10.0.0.1:3440"}, 403},
        {{"Host: localhost:x"}, 403},
        {{"Host: "}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers[0]);
        auto r = request(served.port(), "GET", "/index.html", c.headers);
        EXPECT_EQ(r.status, c.status);
        // The refusal comes without a session: no cookie is handed to a request under a foreign
        // name.
        if (c.status == 403) {
            EXPECT_EQ(r.body, "");
            EXPECT_TRUE(r.header_lines("Set-Cookie").empty());
        }
    }
    // A request without any Host header is refused too.
    Client c(served.port());
    // Written by hand as HTTP/1.0, the version in which a request may lawfully lack a Host header.
    c.write("GET /index.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 403);
}

// Here any literal address is accepted, since the machine may be reached under several. Names stay
// restricted, because a foreign domain can be made to resolve to this machine.
TEST(RoutesOnAllInterfaces, HostMustBeAnAddressOrThisMachinesName) {
    Served::Options o;
    o.bind_address = "0.0.0.0";
    Served served(o);
    auto [cookie, key] = served.new_session();
    char name[256] = {};
    // The buffer is zeroed and its last byte is held back, so the name stays terminated even if it
    // was cut to fit.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const std::string own(name);
    std::string upper = own;
    // std::toupper is undefined for negative values, which a plain char may hold, hence the cast
    // to unsigned char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string host;
        int status;
    };
    // "1.2.3" lacks a fourth part and "[fe80::1" its closing bracket, so neither counts as an
    // address.
    const Case cases[] = {
        {"192.168.1.20:3440", 200},
        {"10.0.0.1", 200},
        {"[fe80::1]:3440", 200},
        {"[::1]", 200},
        {"localhost:3440", 200},
        {own + ":3440", 200},
        {upper, 200},
        {"evil.example:3440", 403},
        {"camera-pc.lan:3440", 403},
        {own + ".evil.example", 403},
        {"192.168.1.20.nip.io", 403},
        {"1.2.3", 403},
        {"[fe80::1", 403},
        {"", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto r = request(served.port(), "GET", "/index.html", {"Host: " + c.host});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header_lines("Set-Cookie").empty(), c.status == 403);
        // A callback whose Origin matches such a Host never reaches a listener.
        auto cb = request(served.port(), "POST", "/callback",
                          {"Host: " + c.host, "Origin: http://" + c.host, cookie},
                          R"({"name":"to_camera","args":null})");
        EXPECT_EQ(cb.status, c.status);
        // Origin and Host agree in every case, so a refusal can only be due to the Host. try_recv
        // also takes the delivered callback out, leaving the listener empty for the next case.
        EXPECT_EQ(bool(served.listeners[0].try_recv()), c.status == 200);
    }
}

TEST_F(Routes, CallbackFromAnotherOriginIsRefused) {
    auto [cookie, key] = served.new_session();
    const std::string body = R"({"name":"reset_background","args":null})";
    struct Case {
        std::vector<std::string> extra;
        int status;
    };
    // A missing Origin is accepted. One that is present must match in host, whatever the letter
    // case, and in port: 9999 is refused. Browsers send "null" for pages with an opaque origin,
    // such as sandboxed frames.
    const Case cases[] = {
        {{}, 200},
        {{"Origin: http://localhost"}, 200},
        {{"Origin: http://LOCALHOST"}, 200},
        {{"Origin: http://evil.example"}, 403},
        {{"Origin: http://localhost:9999"}, 403},
        {{"Origin: null"}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.empty() ? "no Origin" : c.extra[0]);
        auto headers = c.extra;
        // Every case carries a valid session, so the Origin alone decides the status.
        headers.push_back(cookie);
        auto r = request(served.port(), "POST", "/callback", headers, body);
        EXPECT_EQ(r.status, c.status);
        auto got = served.listeners[0].try_recv();
        EXPECT_EQ(bool(got), c.status == 200) << "delivered only when accepted";
    }
    // The Origin check is the callback's own: the page routes answer whatever page asks.
    EXPECT_EQ(request(served.port(), "GET", "/index.html", {"Origin: http://evil.example"}).status, 200);
    EXPECT_EQ(request(served.port(), "POST", "/index.html", {"Origin: http://evil.example"}).status, 404);
}

TEST_F(Routes, OversizedCallbackBodyGets413) {
    auto [cookie, key] = served.new_session();
    // At the limit the body is read (and refused as JSON); one byte over, it is not read.
    {
        // Spaces alone are not a JSON value, so the 400 shows that all 1,048,576 bytes got past
        // the size check and reached the parser.
        std::string body(1024 * 1024, ' ');
        auto r = request(served.port(), "POST", "/callback", {cookie}, body);
        EXPECT_EQ(r.status, 400);
    }
    {
        Client c(served.port());
        std::string body(1024 * 1024 + 1, ' ');
        c.send_request("POST", "/callback", {cookie}, body);
        EXPECT_EQ(c.read_response().status, 413);
        EXPECT_TRUE(c.closed_by_server());
    }
    {
        // A chunked body has no length up front; it is cut off once it passes the limit.
        Client c(served.port());
        c.send_request("POST", "/callback", {cookie, "Transfer-Encoding: chunked"});
        std::string piece(64 * 1024, ' ');
        char size[16];
        // The size line is hexadecimal: 65,536 becomes "10000". Sixteen such pieces make exactly 1
        // MiB, and the seventeenth goes over it.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        for (int i = 0; i < 17; ++i) c.write(std::string(size) + piece + "\r\n");
        c.write("0\r\n\r\n");
        EXPECT_EQ(c.read_response().status, 413);
    }
    // None of the three bodies above may have been delivered, whichever way it was refused.
    EXPECT_FALSE(served.listeners[0].try_recv());
}

TEST_F(Routes, OversizedHeadersGet431) {
    Client c(served.port());
    // The two sizes bracket the limit: a 20 KiB filler is refused and the 12 KiB one below passes.
    c.send_request("GET", "/index.html", {"X-Filler: " + std::string(20 * 1024, 'a')});
    EXPECT_EQ(c.read_response().status, 431);
    EXPECT_TRUE(c.closed_by_server());
    // Headers just under the limit are fine.
    auto r = request(served.port(), "GET", "/index.html", {"X-Filler: " + std::string(12 * 1024, 'a')});
    EXPECT_EQ(r.status, 200);
}

TEST_F(Routes, UnreadBodyEndsTheConnectionAfterTheAnswer) {
    // POST to a file path: the body is never read, so the connection cannot go on.
    Client c(served.port());
    // The body is itself a complete GET request. If the server kept the connection and read on, it
    // would take these bytes for a second request and answer it; the close after the 404 rules
    // that out.
    c.send_request("POST", "/index.html", {}, "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 404);
    EXPECT_TRUE(c.closed_by_server());
}

}  // namespace
}  // namespace frontdesk::testing
