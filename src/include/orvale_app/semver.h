// Semantic versions (Semantic Versioning 2.0.0): parsing, display and precedence.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvale {

class SemanticVersion {
public:
    // Reads the text form MAJOR.MINOR.PATCH[-PRE][+BUILD]; none when it is not one. Numbers are
    // kept as their digits, so any length is exact.
    static std::optional<SemanticVersion> parse(std::string_view text);

    // The text form, build metadata included.
    std::string to_string() const;

    // Precedence: major, minor and patch numerically; a version with pre-release identifiers
    // below the same version without; identifiers one by one (numeric ones numerically and below
    // alphanumeric ones, alphanumeric ones byte by byte, a shorter list below a longer one with
    // the same start). Build metadata is ignored.
    friend std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);
    friend bool operator<(const SemanticVersion& a, const SemanticVersion& b) {
        return compare_precedence(a, b) < 0;
    }
    friend bool operator>(const SemanticVersion& a, const SemanticVersion& b) {
        return compare_precedence(a, b) > 0;
    }

private:
    std::string major_, minor_, patch_;
    std::vector<std::string> pre_;
    std::vector<std::string> build_;
};

// Compares two decimal digit strings without leading zeros by value: by length, then digit by
// digit, so no number is too long.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b);

}  // namespace orvale
