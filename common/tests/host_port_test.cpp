#include "orvale/host_port.h"

#include <gtest/gtest.h>

namespace orvale {
namespace {

TEST(ParseHostPort, SplitsAtTheLastColon) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: no colon, refused
        const char* port;
        bool bracketed;
    };
    const Case cases[] = {
        {"127.0.0.1:3440", "127.0.0.1", "3440", false},
        {"localhost:http", "localhost", "http", false},
        {"[::1]:80", "::1", "80", true},
        {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", true},
        {"[]:80", "", "80", true},
        // The port is not checked here: each caller has its own rule.
        {"host:", "host", "", false},
        {"host:+80", "host", "+80", false},
        {"host:99999", "host", "99999", false},
        {":80", "", "80", false},
        // An IPv6 address without brackets splits at its last colon.
        {"::1:80", "::1", "80", false},
        {"[::1]", "[:", "1]", false},
        // A host that only starts or only ends with a bracket is not bracketed.
        {"[::1:80", "[::1", "80", false},
        {"::1]:80", "::1]", "80", false},
        {"[:80", "[", "80", false},
        {"[a]b]:80", "a]b", "80", true},
        {"127.0.0.1", nullptr, nullptr, false},
        {"", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse_host_port(c.text);
        if (!c.host) {
            EXPECT_FALSE(r);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
        EXPECT_EQ(r->bracketed, c.bracketed);
    }
}

TEST(ParseHostPort, WrittenHostKeepsTheBrackets) {
    EXPECT_EQ(parse_host_port("[::1]:80")->written_host(), "[::1]");
    EXPECT_EQ(parse_host_port("[::1:80")->written_host(), "[::1");
    EXPECT_EQ(parse_host_port("name:80")->written_host(), "name");
}

}  // namespace
}  // namespace orvale
