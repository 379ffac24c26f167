/*
 * Judges the Accept, Host and Origin header values of a request by their text alone, keeping no
 * state between calls. The service passes the Host lines through one of the two host checks,
 * depending on whether the server is bound to loopback, and compares Origin with Host for routes
 * reserved to its own pages. For an event stream it parses the Accept lines into ranges and then
 * asks which range is preferred. Malformed input gives an empty optional or false.
 */
#include "lowlevel/request_checks.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <arpa/inet.h>

#include "orvale/error.h"

namespace frontdesk::detail {

namespace {

// Strips only spaces and tabs, the optional whitespace of HTTP fields; the result points into the
// caller's text.
std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The cast to unsigned char matters: std::tolower is undefined for the negative values that bytes
// above 127 may have as char.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// RFC 9110 token characters.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// A quality value: "0", "1", or up to three decimals ("0.5", "1.000").
std::optional<double> parse_quality(std::string_view v) {
    // Five characters fit the longest form, "1.000". A bare "0." or "1." passes too, as no
    // decimals are left to check.
    if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
    if (v.size() > 1) {
        if (v[1] != '.') return std::nullopt;
        for (char c : v.substr(2))
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        // Nothing above 1 is a quality, so "1.000" passes and "1.001" does not.
        if (v[0] == '1' && v.substr(2).find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    }
    double q = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), q);
    if (r.ec != std::errc()) return std::nullopt;
    return q;
}

// Splits an item at its semicolons: "Text/HTML; q=0.5" becomes "Text/HTML" and "q=0.5", and then
// {text, html, 0.5}. Without a q parameter the quality stays 1.
std::optional<MediaRange> parse_media_range(std::string_view item) {
    std::vector<std::string_view> params;
    std::size_t start = 0;
    for (;;) {
        auto semi = item.find(';', start);
        params.push_back(trim(item.substr(start, semi == std::string_view::npos ? semi : semi - start)));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    auto slash = params[0].find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    MediaRange r{lower(params[0].substr(0, slash)), lower(params[0].substr(slash + 1)), 1.0};
    if (!is_token(r.type) || !is_token(r.subtype)) return std::nullopt;
    if (r.type == "*" && r.subtype != "*") return std::nullopt;
    for (std::size_t i = 1; i < params.size(); ++i) {
        auto eq = params[i].find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        auto name = trim(params[i].substr(0, eq));
        auto value = trim(params[i].substr(eq + 1));
        if (!is_token(name) || value.empty()) return std::nullopt;
        // Other parameters must be well formed but are then dropped; if q is repeated, the last
        // one counts.
        if (lower(name) == "q") {
            auto q = parse_quality(value);
            if (!q) return std::nullopt;
            r.quality = *q;
        }
    }
    return r;
}

}  // namespace

std::optional<std::vector<MediaRange>> parse_accept(const std::vector<std::string_view>& lines) {
    std::vector<MediaRange> out;
    for (auto line : lines) {
        // The check yields a value when the text is not UTF-8, and one such line fails the whole
        // header, whereas a malformed item is merely skipped.
        if (orvale::check_utf8(line)) return std::nullopt;
        std::size_t start = 0;
        for (;;) {
            auto comma = line.find(',', start);
            auto item = trim(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
            if (!item.empty())
                if (auto r = parse_media_range(item)) out.push_back(std::move(*r));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    return out;
}

// For "text/html, text/event-stream" the answer is false, since both have quality 1 and the first
// wins; with "text/html;q=0.5" it is true. A wildcard range does not count as text/event-stream.
bool prefers_event_stream(const std::vector<MediaRange>& ranges) {
    const MediaRange* best = nullptr;
    for (const auto& r : ranges)
        if (r.quality > 0 && (!best || r.quality > best->quality)) best = &r;
    return best && best->type == "text" && best->subtype == "event-stream";
}

namespace {

// The name part of a Host value ("[::1]" keeps its brackets) and whether its port, if any, is
// all digits; none for a value that cannot be split so.
std::optional<std::string_view> host_name(std::string_view host) {
    host = trim(host);
    std::string_view name;
    std::string_view port;
    // Brackets are handled first because an IPv6 address holds colons itself: "[::1]:8080" gives
    // "[::1]" and port "8080". A bare "::1" is cut at its first colon, leaving ":1" as a port, and
    // is refused below.
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = host.substr(0, close + 1);
        auto rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        auto colon = host.find(':');
        name = host.substr(0, colon);
        if (colon != std::string_view::npos) port = host.substr(colon + 1);
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return name;
}

// Accepts IPv6 only in brackets and IPv4 only as four decimal parts. The copy gives inet_pton the
// terminated string it needs, and the scratch space, sized for IPv6, holds either result.
bool is_ip_literal(std::string_view name) {
    std::string text(name);
    unsigned char scratch[sizeof(in6_addr)];
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        return inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), scratch) == 1;
    return inet_pton(AF_INET, text.c_str(), scratch) == 1;
}

}  // namespace

bool host_is_loopback(std::string_view host) {
    auto name = host_name(host);
    if (!name) return false;
    auto n = lower(*name);
    return n == "localhost" || n == "127.0.0.1" || n == "[::1]";
}

bool host_is_allowed(std::string_view host, const std::vector<std::string>& names) {
    auto name = host_name(host);
    // An empty name is refused before the comparisons, so a blank Host matches nothing in `names`.
    if (!name || name->empty()) return false;
    auto n = lower(*name);
    if (n == "localhost" || is_ip_literal(n)) return true;
    return std::any_of(names.begin(), names.end(), [&](const std::string& own) { return lower(own) == n; });
}

bool origin_matches_host(std::string_view origin, std::string_view host) {
    origin = trim(origin);
    auto sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    auto scheme = lower(origin.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    return lower(origin.substr(sep + 3)) == lower(trim(host));
}

}  // namespace frontdesk::detail
