// The version check: a greeting at start-up, then one question to the version-check service
// at once and one every period, and a notice on standard output for each newer release.
//
// Both checks run as tasks on the event loop. Nothing here touches the camera, the shared state
// or the browser side, and no failure of a check reaches the rest of the program: a failed
// transfer is one debug record under the target "orvale".
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvale/asio.h"
#include "orvale/result.h"
#include "orvale/terminal_text.h"
#include "orvale_app/semver.h"

namespace orvale {

// The service's answer: {"available": "<semver>", "message": "<text>"} (other members ignored),
// or the array ["<semver>", "<text>"].
struct VersionResponse {
    SemanticVersion available;
    std::string message;
};

// Reads a response body; none when it is not a VersionResponse (not JSON, trailing text, a
// member missing, twice or of another type, nesting over 64 levels, `available` not a version).
std::optional<VersionResponse> parse_version_response(std::string_view body);

// The newest version this process knows of; it only moves upward.
class LatestKnownVersion {
public:
    explicit LatestKnownVersion(SemanticVersion v) : version_(std::move(v)) {}
    SemanticVersion get() const {
        std::lock_guard lk(mu_);
        return version_;
    }

private:
    friend bool check_new_version(std::string_view, LatestKnownVersion&, std::string_view, std::ostream&);
    mutable std::mutex mu_;
    SemanticVersion version_;
};

// The most characters of a version a notice shows.
inline constexpr std::size_t kMaxShownVersionCharacters = 64;

// One complete response body: when it names a version of higher precedence than `latest`,
// prints "New version of <app> is available: <version>. <message>" and records the version.
// Returns whether a notice was printed. The service may be hostile, so the version is cut to
// kMaxShownVersionCharacters and control and format characters are dropped from both texts.
bool check_new_version(std::string_view body, LatestKnownVersion& latest, std::string_view app_name,
                       std::ostream& out);

struct VersionCheckSettings {
    std::string app_name;
    SemanticVersion version;
    std::string host;  // "name", "name:port", "[v6]" or "[v6]:port" (port 443 when none)
    std::chrono::milliseconds period{1800 * 1000};
    std::chrono::milliseconds request_timeout{30'000};  // the whole request, name look-up included
    std::size_t max_body = 64 * 1024;
    std::ostream* out = nullptr;  // notices and banner; standard output when null
};

// Whether the check runs, from DISABLE_VERSION_CHECK (on only when absent or exactly "0") and
// the service host setting (off when absent or empty: there is nothing to ask). `why_off`
// receives the reason when off.
bool version_check_enabled(const char* disable_value, const char* host_value, std::string* why_off);

// Reads DISABLE_VERSION_CHECK and ORVALE_VERSION_CHECK_HOST and, when the check is on, prints
// the banner and starts both tasks on `io`. When off, logs at debug level why and starts nothing.
// A client that cannot be created (TLS library failure) is logged; the program goes on.
// Returns the handle of the running check (null when off); keep it while the loop runs.
std::shared_ptr<void> start_version_check(asio::io_context& io, std::string app_name,
                                          SemanticVersion version);

// The same with explicit settings (tests): banner, then the immediate and the periodic task.
// The returned handle keeps the resolver threads; drop it after the loop has stopped running.
std::shared_ptr<void> start_version_check(asio::io_context& io, VersionCheckSettings settings);

}  // namespace orvale
