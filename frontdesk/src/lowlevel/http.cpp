/*
 * Answers questions about a request's target and headers, and sets response headers. Header names
 * are matched without regard to case, through one shared helper, and lookups scan in stored order.
 * Lookups return views into the target and header strings, not copies, so a view holds only while
 * those strings stay unchanged.
 */
#include "frontdesk/http.h"

#include <algorithm>
#include <cctype>

namespace frontdesk {

namespace {
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters: std::tolower is undefined for negative values, which a byte
               // above 127 can become as a plain char.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}
// The scheme of an absolute-form target, with its "://"; empty for any other target.
std::size_t absolute_form_prefix(std::string_view t) {
    for (std::string_view scheme : {"http://", "https://"})
        if (t.size() >= scheme.size() && iequals(t.substr(0, scheme.size()), scheme)) return scheme.size();
    return 0;
}

}  // namespace

std::string_view Request::path() const {
    std::string_view t = target;
    if (auto prefix = absolute_form_prefix(t)) {
        t.remove_prefix(prefix);
        auto slash = t.find_first_of("/?#");
        if (slash == std::string_view::npos || t[slash] != '/') return "/";
        t.remove_prefix(slash);
    }
    return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::target_authority() const {
    std::string_view t = target;
    auto prefix = absolute_form_prefix(t);
    if (!prefix) return std::nullopt;
    t.remove_prefix(prefix);
    return t.substr(0, t.find_first_of("/?#"));
}

std::vector<std::string_view> Request::header_lines(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : headers)
        if (iequals(h.name, name)) out.emplace_back(h.value);
    return out;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

void Response::set_header(std::string name, std::string value) {
    for (auto& h : headers) {
        // Only the first match is overwritten; later duplicates of the name stay, and header()
        // finds the new value first.
        if (iequals(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::move(name), std::move(value)});
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

}  // namespace frontdesk
