/*
 * Splits a text into host and port without checking either, so both may be empty.
 */
#include "orvale/host_port.h"

namespace orvale {

std::optional<HostPort> parse_host_port(std::string_view text) {
    // The last colon separates, so "[::1]:80" gives host "::1", port "80" and bracketed true.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    return HostPort{std::string(host), std::string(text.substr(colon + 1)), bracketed};
}

}  // namespace orvale
