// The program's identity: its name, its version and the version text the command line shows.
#pragma once

#include <cstdint>
#include <string>

namespace orvale {

// 40 lower-case hexadecimal digits of the build's git revision; 40 zeros when the source was
// not a git checkout.
extern const char* const kSourceRevision;

// "pelnix2-dc1394": the application family name, "-", the camera back-end's name.
const std::string& app_name();

// A semantic version with one build-metadata identifier, the source revision.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string build;  // one identifier; empty: none
    // "0.1.9+<revision>".
    std::string to_string() const;
};

// 0.1.9 with the source revision as build metadata. Built once, safe from any thread.
const SemVer& version();

// The display of version() followed by " (with dc1394)".
const std::string& version_text();

}  // namespace orvale
