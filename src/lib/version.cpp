/*
 * Supplies the program's name and version; the version text joins the numbers, a '+' and the
 * source revision unless that is empty, and a fixed suffix, as in "0.1.9+abc (with dc1394)".
 */
#include "orvale_app/version.h"

namespace orvale {

std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!build.empty()) s += "+" + build;
    return s;
}

// Function-local statics: built on first use, thread-safe by the language.
const std::string& app_name() {
    static const std::string name = "pelnix2-dc1394";
    return name;
}

const SemVer& version() {
    static const SemVer v{0, 1, 9, kSourceRevision};
    return v;
}

const std::string& version_text() {
    static const std::string text = version().to_string() + " (with dc1394)";
    return text;
}

}  // namespace orvale
