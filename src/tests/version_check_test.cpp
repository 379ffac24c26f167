/*
 * Tests the version check from its pure parts up to real HTTPS exchanges. The first half feeds
 * text straight to the version parser, the response parser, the notice printer and the on/off
 * switch, with no network. The second half starts the whole check against a local HTTPS server and
 * judges it by three outputs: the requests the server recorded, the text written to the user's
 * stream and the log records. The environment and the log's sink list are shared by the whole
 * process, so tests that change them undo their variables and sinks before they end.
 */
#include "orvale_app/version_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>

#include "https_server/https_test_server.h"
#include "orvale/log.h"

namespace orvale {
namespace {

using https_server::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// Makes a version from a literal the test knows to be valid. A bad literal records a failure and
// yields a default version, so the caller goes on instead of dereferencing an empty result.
SemanticVersion v(const char* text) {
    auto r = SemanticVersion::parse(text);
    EXPECT_TRUE(r) << text;
    return r.value_or(SemanticVersion{});
}

TEST(SemVerParse, AcceptsTheTextFormOnly) {
    // Leading zeros are fine in build metadata ("+0123abc", "+b.01") but not in the numeric parts
    // or a numeric pre-release field, hence "01.2.3" and "1.2.3-01" in the list of bad texts.
    for (const char* good : {"0.1.9", "0.1.9+0123abc", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x-y.7z.92+b.01",
                             "99999999999999999999999.0.0"}) {
        auto r = SemanticVersion::parse(good);
        ASSERT_TRUE(r) << good;
        // The round trip must give back every character, including the 23-digit major number,
        // which no 64-bit integer could hold.
        EXPECT_EQ(r->to_string(), good);
    }
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                            "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.3\n", "1.-2.3", "1.2.3+a+b"}) {
        EXPECT_FALSE(SemanticVersion::parse(bad)) << '"' << bad << '"';
    }
}

// The list walks through the ordering rules: numeric pre-release fields compare as numbers (2
// before 10) and rank below words, a longer list of fields ranks above its own prefix, and a
// pre-release ranks below its release. 18446744073709551616 is 2^64, so an implementation that
// wraps at 64 bits would read it as 0 and rank it below 1.0.0.
TEST(SemVerPrecedence, FollowsTheRules) {
    // Each version ranks strictly below the next.
    const char* ascending[] = {"0.1.9",
                               "0.2.0-1",
                               "0.2.0-2",
                               "0.2.0-10",
                               "0.2.0-alpha",
                               "0.2.0-alpha.1",
                               "0.2.0-alpha.beta",
                               "0.2.0-beta",
                               "0.2.0",
                               "0.10.0",
                               "1.0.0",
                               "18446744073709551616.0.0",
                               "99999999999999999999999.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_TRUE(v(ascending[i]) < v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
        // The reverse comparison catches an operator that answers true for both orders.
        EXPECT_FALSE(v(ascending[i + 1]) < v(ascending[i])) << ascending[i + 1];
    }
    // Build metadata takes no part in precedence, so these two rank equal although their texts
    // differ.
    EXPECT_EQ(compare_precedence(v("0.1.9+aaa"), v("0.1.9+bbb")), std::strong_ordering::equal);
}

// Accepted are an object with both keys as strings, in either order and with extra keys ignored,
// or an array of exactly two strings. A repeated key is refused rather than letting the last one
// win, and the version itself must parse, so "0.2" fails.
TEST(VersionResponseBody, ReadsObjectOrPairOnly) {
    struct Case {
        const char* body;
        bool ok;
    };
    const Case cases[] = {
        {R"({"available":"0.2.0","message":"hi","extra":[1]})", true},
        {R"(["0.2.0","hi"])", true},
        {R"({"message":"hi","available":"0.2.0"})", true},
        {R"({"available":"0.2.0"})", false},
        {R"({"available":"0.2.0","message":7})", false},
        {R"({"available":"0.2","message":"hi"})", false},
        {R"({"available":"0.2.0","message":"a","available":"9.0.0"})", false},
        {R"(["0.2.0","hi","x"])", false},
        {R"({"available":"0.2.0","message":"hi"} x)", false},
        {"<html><body>502 Bad Gateway</body></html>", false},
        {"", false},
        // What the JSON library alone would let through: a byte-order mark, text after a NUL.
        {"\xEF\xBB\xBF[\"0.2.0\",\"hi\"]", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_version_response(c.body).has_value(), c.ok) << c.body;
    using namespace std::string_literals;
    EXPECT_TRUE(parse_version_response(R"(["0.2.0","hi"])"s));
    // The s suffix keeps the text after the NUL. As a plain literal it would end at the NUL,
    // leaving a valid pair that parses.
    EXPECT_FALSE(parse_version_response("[\"0.2.0\",\"hi\"]\0 trailing"s));
    // Seventy nested arrays are well-formed JSON, but the outermost holds one element and so is
    // neither of the accepted shapes.
    std::string deep = std::string(70, '[') + std::string(70, ']');
    EXPECT_FALSE(parse_version_response(deep));
}

TEST(CheckNewVersion, AnnouncesOnlyHigherPrecedenceOnce) {
    struct Step {
        const char* available;
        const char* notice;  // empty: none
    };
    // The steps share one latest known version, so their order matters. 0.2.0-rc.1 raises it from
    // 0.1.9, which silences the repeat; 0.2.0 then outranks its own pre-release; 0.1.10 is above
    // the running 0.1.9 but below the known 0.2.0, so it stays silent.
    const Step steps[] = {
        {"0.1.9+ffff", ""},            // same version, other build
        {"0.1.8", ""},                 // older
        {"0.2.0-rc.1", "0.2.0-rc.1"},  // a pre-release of the next version ranks higher
        {"0.2.0-rc.1", ""},            // announced once
        {"0.2.0", "0.2.0"},
        {"0.1.10", ""},
    };
    LatestKnownVersion latest(v("0.1.9+0123456789abcdef0123456789abcdef01234567"));
    for (const Step& s : steps) {
        std::ostringstream out;
        std::string body = std::string(R"({"available":")") + s.available + R"(","message":"Get it."})";
        check_new_version(body, latest, "pelnix2-dc1394", out);
        std::string expected =
            *s.notice ? std::string("New version of pelnix2-dc1394 is available: ") + s.notice + ". Get it.\n"
                      : "";
        EXPECT_EQ(out.str(), expected) << s.available;
    }
    // The final 0.1.10 must not have lowered the known version.
    EXPECT_EQ(latest.get().to_string(), "0.2.0");
}

TEST(CheckNewVersion, ControlCharactersNeverReachTheTerminal) {
    LatestKnownVersion latest(v("0.1.9"));
    std::ostringstream out;
    // The doubled backslashes leave the escapes for the JSON parser, so the control characters
    // appear only after decoding, where a check of the raw body would miss them. Dropping ESC
    // leaves a harmless literal "[2J"; CR, LF, U+0085 and DEL vanish too, while é stays.
    check_new_version("{\"available\":\"1.0.0\",\"message\":\"a\\u001b[2Jb\\r\\nc\\u0085d\\u007fe é\"}",
                      latest, "app", out);
    EXPECT_EQ(out.str(), "New version of app is available: 1.0.0. a[2Jbcde é\n");
}

// Bidirectional overrides and other format characters reorder or hide what the user reads; a
// version of many kilobytes floods the console. The notice drops the former and shows at most 64
// characters of the version.
TEST(CheckNewVersion, FormatCharactersAreDroppedAndLongVersionsCut) {
    LatestKnownVersion latest(v("0.1.9"));
    std::ostringstream out;
    check_new_version(
        R"(["1.0.0", "safe\u202egpj.exe \u2066x\u2069\u200by\u00adz\ufeff \u0627 \ud834\udd73."])", latest,
        "app", out);
    EXPECT_EQ(out.str(), "New version of app is available: 1.0.0. safegpj.exe xyz \u0627 .\n");

    const std::string long_version = "2.0.0-" + std::string(65536, 'a');
    out.str("");
    EXPECT_TRUE(check_new_version("[\"" + long_version + "\", \"m\"]", latest, "app", out));
    // The cut version is "2.0.0-" followed by 58 letters, 64 characters in all.
    EXPECT_EQ(out.str(), "New version of app is available: " + long_version.substr(0, 64) + ". m\n");
    // Only the notice is shortened; the stored version keeps its full 65542 characters.
    EXPECT_EQ(latest.get().to_string(), long_version);
}

TEST(TerminalText, ControlAndFormatCharactersAreEscaped) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"--no-such", "--no-such"},
        {"--\x1b[31mred", "--\\u{1b}[31mred"},
        {"a\nb\tc\rd\x7f", "a\\nb\\tc\\rd\\u{7f}"},
        {"\xc2\x9b"
         "2J \xe2\x80\xae é",
         "\\u{9b}2J \\u{202e} é"},
        {"bad\xff\xc0\x80", "bad\\xff\\xc0\\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_control_characters(c.in), c.out) << c.in;
    // The limit counts code points, not bytes: these four characters take 1, 2, 3 and 4 bytes, and
    // none is split.
    EXPECT_EQ(first_characters("aé€😀b", 4), "aé€😀");
    EXPECT_EQ(first_characters("ab", 64), "ab");
}

TEST(VersionCheckSwitch, OnOnlyWhenNotDisabledAndAHostIsSet) {
    struct Case {
        const char* disable;
        const char* host;
        bool on;
    };
    // Just two settings of the disabling variable leave the check on: unset and exactly "0". An
    // empty value and "00" both switch it off. An empty host counts as no host.
    const Case cases[] = {
        {nullptr, "h", true}, {"0", "h", true}, {"1", "h", false},         {"yes", "h", false},
        {"00", "h", false},   {"", "h", false}, {nullptr, nullptr, false}, {"0", "", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(version_check_enabled(c.disable, c.host, &why), c.on)
            << (c.disable ? c.disable : "(unset)") << " " << (c.host ? c.host : "(unset)");
        // A reason is given exactly when the check is off.
        EXPECT_EQ(why.empty(), c.on);
    }
}

// The program-level entry reads the environment; off means no banner and no task.
TEST(VersionCheckSwitch, OffStartsNothingAndSaysWhyInADebugRecord) {
    std::ostringstream log_text;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
    log::add_sink(sink);
    log::set_filter_spec("debug");
    ::unsetenv("ORVALE_VERSION_CHECK_HOST");
    ::unsetenv("DISABLE_VERSION_CHECK");
    asio::io_context io;
    EXPECT_EQ(start_version_check(io, "pelnix2-dc1394", v("0.1.9")), nullptr);
    // poll returns the number of handlers it ran, so zero shows that nothing was queued on the
    // loop.
    EXPECT_EQ(io.poll(), 0u);
    EXPECT_THAT(log_text.str(), HasSubstr("version check off: ORVALE_VERSION_CHECK_HOST is not set"));
    ::setenv("DISABLE_VERSION_CHECK", "1", 1);
    ::setenv("ORVALE_VERSION_CHECK_HOST", "localhost:1", 1);
    // A host is set this time, which leaves the disabling variable as the sole reason.
    EXPECT_EQ(start_version_check(io, "pelnix2-dc1394", v("0.1.9")), nullptr);
    EXPECT_THAT(log_text.str(), HasSubstr("version check off: DISABLE_VERSION_CHECK is set"));
    ::unsetenv("DISABLE_VERSION_CHECK");
    ::unsetenv("ORVALE_VERSION_CHECK_HOST");
    // The sink writes into the local log_text, so it must leave the logger before that stream is
    // destroyed.
    log::remove_sink(sink);
}

// The setting names the service as "name", "name:port", "[v6]" or "[v6]:port"; any other text
// starts nothing, not even the banner.
TEST(VersionCheckHost, FormsOfTheSettingThatStartTheCheck) {
    // A port may be a number or a service name, but a colon after a host or a closing bracket must
    // be followed by one. "::1" without brackets is taken as an address, not as a host with a
    // port.
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true}, {"localhost:8443", true}, {"localhost:https", true},
        {"[::1]", true},     {"[::1]:8443", true},     {"::1", true},
        {"", false},         {"localhost:", false},    {":8443", false},
        {"[::1", false},     {"[::1]x", false},        {"[::1]:", false},
        {"[]", false},       {"[]:8443", false},       {"[a]b]:8443", false},
        {"[a]b]", false},
    };
    for (const auto& [host, starts] : cases) {
        SCOPED_TRACE(host);
        std::ostringstream out;
        VersionCheckSettings s;
        s.app_name = "pelnix2-dc1394";
        s.version = v("0.1.9");
        s.host = host;
        s.out = &out;
        asio::io_context io;
        // The loop is never run here, so both the handle and the banner have to come from the
        // start call itself.
        auto handle = start_version_check(io, s);
        EXPECT_EQ(handle != nullptr, starts);
        EXPECT_EQ(out.str().empty(), !starts);
    }
}

// Fixture for the tests that use the network. SetUp makes the server's own certificate the trusted
// one through SSL_CERT_FILE and captures the log; TearDown detaches the sink before log_text_,
// which it writes to, goes away.
class VersionCheckNet : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", server_.cert_file().c_str(), 1);
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text_);
        log::add_sink(sink_);
        log::set_filter_spec("info,orvale=debug");
    }
    void TearDown() override {
        log::remove_sink(sink_);
        ::unsetenv("SSL_CERT_FILE");
    }

    // The 1.5 s request limit keeps the case of a silent server short. The result points at out_,
    // so it must not outlive the fixture. Tests that need periodic checks shorten the period
    // themselves.
    VersionCheckSettings settings(std::string host) {
        VersionCheckSettings s;
        s.app_name = "pelnix2-dc1394";
        s.version = v("0.1.9+0123456789abcdef0123456789abcdef01234567");
        s.host = std::move(host);
        s.request_timeout = std::chrono::milliseconds(1500);
        s.out = &out_;
        return s;
    }
    std::string local() const { return "localhost:" + std::to_string(server_.port()); }

    // Runs the loop until `done` holds or `limit` passes (a limit that only a fault reaches).
    template <class Pred>
    void run_until(asio::io_context& io, Pred done,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        // The loop runs in slices of 20 ms so that the condition is looked at between them.
        // Reaching the limit is not reported, so callers must check the outcome afterwards.
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(20));
    }
    std::string log_text() const { return log_text_.str(); }

    https_server::HttpsTestServer server_;
    std::ostringstream out_;
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

constexpr const char* kBanner =
    "Welcome to pelnix2-dc1394 0.1.9+0123456789abcdef0123456789abcdef01234567. This program will check for "
    "new "
    "versions automatically. To disable printing this message and checking for new versions, set the "
    "environment "
    "variable DISABLE_VERSION_CHECK=1.\n";

TEST_F(VersionCheckNet, NewerVersionIsAnnouncedAndLaterRequestsCarryIt) {
    server_.set_reply(
        {Reply::Action::Answer, 200, "application/json", R"({"available":"0.2.0","message":"See notes."})"});
    asio::io_context io;
    auto s = settings(local());
    s.period = std::chrono::milliseconds(300);
    auto handle = start_version_check(io, s);
    ASSERT_NE(handle, nullptr);
    // Three requests cover the immediate check and at least two periodic ones.
    run_until(io, [&] { return server_.requests().size() >= 3; });
    handle.reset();

    auto reqs = server_.requests();
    // Ends the test here if too few arrived, since the next lines index the first three.
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/pelnix2-dc1394");
    EXPECT_EQ(reqs[0].host, local());
    EXPECT_EQ(reqs[0].sni, "localhost");
    EXPECT_EQ(reqs[0].user_agent, "pelnix2-dc1394/0.1.9+0123456789abcdef0123456789abcdef01234567");
    // The first reply raised the known version, and the user agent follows it from the second
    // request on.
    EXPECT_EQ(reqs[1].user_agent, "pelnix2-dc1394/0.2.0");
    EXPECT_EQ(reqs[2].user_agent, "pelnix2-dc1394/0.2.0");
    // One banner, one notice: the periodic checks see the same version again.
    EXPECT_EQ(out_.str(),
              std::string(kBanner) + "New version of pelnix2-dc1394 is available: 0.2.0. See notes.\n");
}

TEST_F(VersionCheckNet, BodiesThatSayNothingNewChangeNothing) {
    // All three go out with status 503 and type text/html, even the two JSON ones. A status other
    // than 200 must therefore not count as a failed transfer, which the search for "error" in the
    // log confirms.
    const char* bodies[] = {R"({"available":"0.1.9+other","message":"same"})",
                            R"({"available":"0.1.1","message":"older"})",
                            "<html><body>503 Service Unavailable</body></html>"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        out_.str("");
        log_text_.str("");
        // The server keeps its list of requests across the rounds, so each round counts from where
        // the last one ended.
        std::size_t before = server_.requests().size();
        server_.set_reply({Reply::Action::Answer, 503, "text/html", body});
        asio::io_context io;
        auto s = settings(local());
        s.period = std::chrono::milliseconds(200);
        auto handle = start_version_check(io, s);
        // The periodic check still runs after a body that does not parse.
        run_until(io, [&] { return server_.requests().size() >= before + 2; });
        EXPECT_GE(server_.requests().size(), before + 2);
        EXPECT_EQ(out_.str(), kBanner);
        EXPECT_THAT(log_text(), Not(HasSubstr("error")));
    }
}

TEST_F(VersionCheckNet, FailedTransfersAreOneDebugRecord) {
    // A port with nothing listening.
    asio::io_context probe;
    // Binding to port 0 lets the system choose a free port; closing the acceptor then leaves that
    // number with no listener, so a connection to it is refused.
    asio::ip::tcp::acceptor closed(probe, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string refused = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();

    struct Case {
        const char* name;
        Reply reply;
        std::string host;
        bool trust = true;
        const char* reason;
    };
    // The first body is 65537 bytes, one more than 64 KiB. The last case has an empty reason,
    // which every text contains, so it asks only that an error was recorded and not which one.
    const Case cases[] = {
        {"body over 64 KiB",
         {Reply::Action::Answer, 200, "application/json", std::string(64 * 1024 + 1, ' ')},
         local(),
         true,
         "body limit exceeded"},
        {"server that never answers", {Reply::Action::NeverAnswer, 200, "", ""}, local(), true, "timeout"},
        {"refused connection", {}, refused, true, "Connection refused"},
        {"untrusted certificate", {}, local(), false, "certificate verify failed"},
        {"server that closes without answering", {Reply::Action::Close, 200, "", ""}, local(), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_text_.str("");
        out_.str("");
        server_.set_reply(c.reply);
        // Must come before the check starts. With a certificate file that does not exist, nothing
        // vouches for the server; the fixture's setting is put back before the next case.
        if (!c.trust) ::setenv("SSL_CERT_FILE", "/nonexistent.pem", 1);
        asio::io_context io;
        auto start = std::chrono::steady_clock::now();
        auto handle = start_version_check(io, settings(c.host));
        run_until(io, [&] { return log_text().find("immediate version check error") != std::string::npos; });
        auto took = std::chrono::steady_clock::now() - start;
        ::setenv("SSL_CERT_FILE", server_.cert_file().c_str(), 1);
        EXPECT_THAT(log_text(), HasSubstr("immediate version check error "));
        EXPECT_THAT(log_text(), HasSubstr(c.reason));
        // Each case ends by its own error or the 1.5 s request limit; a check that waited for a
        // server that never answers would run into run_until's minute.
        EXPECT_LT(took, std::chrono::seconds(30));
        // Failures go to the log alone; the user sees nothing beyond the banner.
        EXPECT_EQ(out_.str(), kBanner);
    }
}

// The certificate must name the host asked for: by name (with SNI) or by address.
TEST_F(VersionCheckNet, TheHostNameIsVerified) {
    server_.set_reply(
        {Reply::Action::Answer, 200, "application/json", R"({"available":"1.0.0","message":"m"})"});
    {
        asio::io_context io;
        auto handle = start_version_check(io, settings("127.0.0.1:" + std::to_string(server_.port())));
        // Waits for the output as well as the request, because the server can record a request
        // before the client has handled the reply.
        run_until(io, [&] {
            return server_.requests().size() >= 1 && out_.str().size() > std::string(kBanner).size();
        });
        EXPECT_THAT(out_.str(), HasSubstr("is available: 1.0.0. m"));
        EXPECT_EQ(server_.requests().at(0).sni, "");  // no SNI for an address
    }
    // This certificate is trusted but names another host, so the mismatch with localhost is the
    // one thing left to fail on.
    https_server::HttpsTestServer other("DNS:other.example");
    ::setenv("SSL_CERT_FILE", other.cert_file().c_str(), 1);
    asio::io_context io;
    auto handle = start_version_check(io, settings("localhost:" + std::to_string(other.port())));
    run_until(io, [&] { return log_text().find("immediate version check error") != std::string::npos; });
    EXPECT_THAT(log_text(), HasSubstr("certificate verify failed"));
    // The handshake fails before any HTTP request is sent.
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(VersionCheckNet, AFailedPeriodicTransferEndsThePeriodicChecks) {
    server_.set_reply(
        {Reply::Action::Answer, 200, "application/json", R"({"available":"0.1.0","message":""})"});
    asio::io_context io;
    auto s = settings(local());
    s.period = std::chrono::milliseconds(200);
    auto handle = start_version_check(io, s);
    // Two requests mean the immediate check and one periodic check went through, so the failure
    // that follows hits a periodic one.
    run_until(io, [&] { return server_.requests().size() >= 2; });
    server_.set_reply({Reply::Action::Close, 200, "", ""});
    run_until(io, [&] { return log_text().find("interval error ") != std::string::npos; });
    EXPECT_THAT(log_text(), HasSubstr("interval error "));
    std::size_t after = server_.requests().size();
    // 700 ms spans three periods of 200 ms, time enough for further requests to show up if the
    // checks had gone on.
    io.run_for(std::chrono::milliseconds(700));
    EXPECT_EQ(server_.requests().size(), after);
}

}  // namespace
}  // namespace orvale
