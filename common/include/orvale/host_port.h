// Splitting a "host:port" text, as written in settings, on the command line and in the
// addresses that ROS peers name. Callers differ in what they accept as a port (digits only, a
// "+" sign, service names), in whether a port may be left out, and in what they call a refused
// text; they all split the same way, here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvale {

// The two parts of a "host:port" text.
struct HostPort {
    // The text before the last colon; without the square brackets when it is bracketed.
    std::string host;
    // The text after the last colon, unchecked: it may be empty or not a number.
    std::string port;
    // Whether the host was written in square brackets, as an IPv6 address is.
    bool bracketed = false;

    // The host as the text wrote it, brackets included.
    std::string written_host() const { return bracketed ? "[" + host + "]" : host; }
};

// Splits `text` at its last colon; none when it has no colon. The host part is bracketed when
// it starts with "[" and ends with "]": "[::1]:80" gives "::1" and "80". Nothing is looked up and
// neither part is checked further.
std::optional<HostPort> parse_host_port(std::string_view text);

}  // namespace orvale
