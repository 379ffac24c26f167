// The command line: CliArgs and parse_args, the signing-secret choice and its refusal on
// addresses that other machines can reach.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image_tracker/tracking_config.h"
#include "orvale_app/app_error.h"

namespace orvale {

// What the command line takes for an option that it is not given (the file-name template's is
// kDefaultFmfFilenameTemplate); its help shows the same.
inline constexpr std::string_view kDefaultHttpServerAddr = "127.0.0.1:3440";
inline constexpr std::string_view kDefaultCsvSaveDir = "~/DATA";
inline constexpr std::uint64_t kDefaultRosTrackingStartDelay = 0;

struct CliArgs {
    std::string jwt_secret;
    std::optional<std::string> camera_name;
    std::string csv_save_dir;      // a leading "~" already expanded
    std::string http_server_addr;  // exactly as given, not resolved
    std::string fmf_filename_template;
    std::uint64_t ros_tracking_start_delay = 0;  // seconds
    image_tracker::TrackingConfig tracking_config;
    bool no_browser = true;
};

// The session signing secret used when neither --jwt-secret nor JWT_SECRET gives one. It is a
// build setting (ORVALE_DEFAULT_JWT_SECRET); it is refused on any address that is not loopback.
const std::string& default_jwt_secret();

// What parse_args ends with instead of a CliArgs: the parser printed help or the version
// (status 0) or a usage error (status 1).
struct ParserExit {
    int status = 0;
};

// Parses `args` (the program name first) and reads the environment (JWT_SECRET, HOME). ROS
// remapping arguments (starting with "__") are dropped first. Help, version and usage errors are
// printed by the parser and come back as ParserExit.
AppResult<std::variant<CliArgs, ParserExit>> parse_args(std::vector<std::string> args);

// The steps of parse_args, for tests.

// "~" or "~/..." with the home directory (HOME, else the user database) in place of the
// tilde; any other text, or no known home, unchanged.
std::string expand_tilde(const std::string& path);

// Resolves "host:port" as the system resolver does: numeric IPv4 and bracketed IPv6 addresses
// without a look-up, host names through getaddrinfo. Each address as text, with its loopback
// flag.
struct ResolvedAddress {
    std::string address;
    bool loopback = false;
};
AppResult<std::vector<ResolvedAddress>> resolve_server_addr(std::string_view text);

// Refuses the default secret, and an empty one, when any resolved address is not loopback.
AppResult<void> check_secret_for_addresses(const std::string& secret,
                                           const std::vector<ResolvedAddress>& addrs);

}  // namespace orvale
