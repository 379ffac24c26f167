/*
 * Parses semantic version text into parts kept as strings, prints them back, and orders two
 * versions by precedence. The numbers are not converted to integers, so a long one cannot
 * overflow; the comparison relies instead on parsing having refused leading zeros. Build
 * identifiers are checked and printed but take no part in the ordering.
 */
#include "orvale_app/semver.h"

#include <algorithm>

namespace orvale {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A number of the version core or a numeric pre-release identifier: digits, no leading zero.
bool is_number(std::string_view s) { return is_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty string.
// The checks in parse() then refuse them.
std::vector<std::string> split_dots(std::string_view s) {
    std::vector<std::string> out;
    for (;;) {
        auto dot = s.find('.');
        out.emplace_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool an = is_digits(a), bn = is_digits(b);
    if (an && bn) return compare_numeric(a, b);
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

// Both texts must be digits without leading zeros. Then the longer number is the larger, and equal
// lengths compare as text: "10" ranks above "9" by size alone, but so would "09".
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    SemanticVersion v;
    // The build is cut off first because it may itself contain '-': in "1.0.0+a-b" the dash does
    // not start a pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build_ = split_dots(text.substr(plus + 1));
        if (!std::all_of(v.build_.begin(), v.build_.end(),
                         [](const std::string& s) { return is_identifier(s); }))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre_ = split_dots(text.substr(dash + 1));
        for (const std::string& id : v.pre_) {
            if (!is_identifier(id) || (is_digits(id) && !is_number(id))) return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3 || !is_number(core[0]) || !is_number(core[1]) || !is_number(core[2]))
        return std::nullopt;
    v.major_ = std::move(core[0]);
    v.minor_ = std::move(core[1]);
    v.patch_ = std::move(core[2]);
    return v;
}

std::string SemanticVersion::to_string() const {
    std::string out = major_ + "." + minor_ + "." + patch_;
    for (std::size_t i = 0; i < pre_.size(); ++i) out += (i ? "." : "-") + pre_[i];
    for (std::size_t i = 0; i < build_.size(); ++i) out += (i ? "." : "+") + build_[i];
    return out;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
    for (auto [x, y] : {std::pair{&a.major_, &b.major_}, {&a.minor_, &b.minor_}, {&a.patch_, &b.patch_}}) {
        if (auto c = compare_numeric(*x, *y); c != 0) return c;
    }
    // With equal cores, a pre-release ranks below the plain version: "1.0.0-rc" comes before
    // "1.0.0".
    if (a.pre_.empty() != b.pre_.empty())
        return a.pre_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    const std::size_t n = std::min(a.pre_.size(), b.pre_.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.pre_[i], b.pre_[i]); c != 0) return c;
    }
    // All shared identifiers are equal here, so the longer list ranks higher: "alpha" comes before
    // "alpha.1".
    return a.pre_.size() <=> b.pre_.size();
}

}  // namespace orvale
