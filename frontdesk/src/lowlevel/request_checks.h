// Header checks of FrontdeskService::call that need no service state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace frontdesk::detail {

struct MediaRange {
    std::string type;
    std::string subtype;
    double quality = 1.0;
};

// The media ranges of the Accept header lines, items that do not read as a media range with an
// optional quality value skipped; none when a line is not UTF-8.
std::optional<std::vector<MediaRange>> parse_accept(const std::vector<std::string_view>& lines);

// Whether the preferred range (highest quality, the first among equals, never quality 0) is
// text/event-stream.
bool prefers_event_stream(const std::vector<MediaRange>& ranges);

// Whether a Host header value names the loopback interface: localhost, 127.0.0.1 or [::1],
// with or without a port.
bool host_is_loopback(std::string_view host);

// Whether a Host header value may reach a server bound to an address other than loopback: an
// IP-address literal, "localhost", or one of `names` (this machine's names), compared without
// regard to case, with or without a port. Any other name may be one that an attacker's page
// made resolve to this machine (DNS rebinding).
bool host_is_allowed(std::string_view host, const std::vector<std::string>& names);

// Whether an Origin header value ("http://host:port") names the same authority as Host.
bool origin_matches_host(std::string_view origin, std::string_view host);

}  // namespace frontdesk::detail
