/*
 * Turns the command line into the program's settings. The arguments are first cleaned up as plain
 * text, then parsed into optional values, and only then given defaults and checked, so a missing
 * option stays distinct from an empty one until the last step. The listening address is resolved
 * to numeric addresses along the way, because the signing secret is accepted or refused by whether
 * one of them lies outside loopback. Failures of these steps come back as error results, while a
 * parser stop, such as a help request or a bad option, comes back as an exit code.
 */
#include "orvale_app/cli.h"

#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "orvale/host_port.h"
#include "orvale/parse_int.h"
#include "orvale/terminal_text.h"
#include "orvale_app/server_state.h"
#include "orvale_app/version.h"

#ifndef ORVALE_DEFAULT_JWT_SECRET
#error "ORVALE_DEFAULT_JWT_SECRET must be set by the build"
#endif

namespace orvale {

// The string is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::string& default_jwt_secret() {
    static const std::string secret = ORVALE_DEFAULT_JWT_SECRET;
    return secret;
}

namespace {

// HOME wins whenever it is set, even to an empty string; the password database is asked only when
// the variable is absent.
std::optional<std::string> home_dir() {
    if (const char* h = std::getenv("HOME")) return std::string(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, and 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw, *result = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, leaving result null, so both are
    // tested. pw_dir points into buf and has to be copied before buf goes away.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return std::string(result->pw_dir);
    return std::nullopt;
}

Error io_text(std::string text) { return from_io_error(IoError::custom(std::move(text))); }

}  // namespace

// Only "~" itself and a leading "~/" are expanded: with a home of "/home/u", "~/data" becomes
// "/home/u/data", while "~bob/data" comes back unchanged. A path is also left as it is when no
// home directory is found.
std::string expand_tilde(const std::string& path) {
    if (path != "~" && path.rfind("~/", 0) != 0) return path;
    auto home = home_dir();
    if (!home) return path;
    return *home + path.substr(1);
}

namespace {

// The numeric forms, taken as they are without a look-up: "a.b.c.d" and "[v6]".
std::optional<ResolvedAddress> numeric_address(const HostPort& parts) {
    if (!parts.bracketed) {
        in_addr v4{};
        // inet_pton returns 1 only for a well-formed address, so a host name ends here with
        // nullopt and the caller goes on to the resolver.
        if (::inet_pton(AF_INET, parts.host.c_str(), &v4) != 1) return std::nullopt;
        // s_addr is in network byte order, so byte 0 is the first part of the dotted form on any
        // machine. The whole 127.x.x.x range counts as loopback, for example 127.0.1.1.
        const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
        return ResolvedAddress{parts.host, b[0] == 127};
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, parts.host.c_str(), &v6) != 1) return std::nullopt;
    return ResolvedAddress{parts.host, IN6_IS_ADDR_LOOPBACK(&v6) != 0};
}

// A host name through the system resolver: every IPv4 and IPv6 address it gives.
AppResult<std::vector<ResolvedAddress>> look_up(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port_text = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM means that the cause is in errno, which must be read before another call
        // changes it; the other codes have their own texts.
        std::string reason = rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc));
        return fail(io_text("failed to lookup address information: " + reason));
    }
    // Takes ownership only after success, when there is a list to free, and frees it on every way
    // out, including an exception from the vector.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
    std::vector<ResolvedAddress> out;
    for (const addrinfo* a = res; a; a = a->ai_next) {
        // INET6_ADDRSTRLEN is the longer of the two text sizes, so the one buffer fits both
        // families.
        char buf[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
            const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr.s_addr);
            out.push_back({buf, b[0] == 127});
        } else if (a->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
            out.push_back({buf, IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) != 0});
        }
    }
    return out;
}

}  // namespace

AppResult<std::vector<ResolvedAddress>> resolve_server_addr(std::string_view text) {
    const std::optional<HostPort> parts = parse_host_port(text);
    if (!parts) return fail(io_text("invalid socket address"));
    const auto port = parse_unsigned<std::uint16_t>(parts->port);
    if (!port) return fail(io_text("invalid port value"));
    if (auto numeric = numeric_address(*parts)) return std::vector<ResolvedAddress>{std::move(*numeric)};
    // Any other host goes to the resolver as written: a bracketed one that is not an IPv6 address
    // keeps its brackets and is refused there.
    return look_up(parts->written_host(), *port);
}

AppResult<void> check_secret_for_addresses(const std::string& secret,
                                           const std::vector<ResolvedAddress>& addrs) {
    bool reachable = false;
    for (const auto& a : addrs) reachable = reachable || !a.loopback;
    if (!reachable) return {};
    // Compares the value, not where it came from, so the default is refused even when it was
    // passed explicitly.
    if (secret == default_jwt_secret()) {
        return fail(
            orvale_error("the default signing secret is refused on a non-loopback interface: pass "
                         "--jwt-secret or set JWT_SECRET"));
    }
    // An empty secret signs session tokens that anyone can forge, exactly as a known one does.
    if (secret.empty()) {
        return fail(
            orvale_error("an empty signing secret is refused on a non-loopback interface: pass --jwt-secret "
                         "or set JWT_SECRET"));
    }
    return {};
}

namespace {

// The arguments as the parser takes them: checked as text, without the ROS remapping arguments,
// and with an empty "--name=" value made explicit.
AppResult<std::vector<std::string>> prepare_arguments(std::vector<std::string> args) {
    // Arguments must be text; the parser and every later step read them as such.
    for (const auto& a : args) {
        if (auto bad = check_utf8(a)) return fail(Error::from_kind(*bad));
    }
    std::vector<std::string> kept;
    kept.reserve(args.size());
    // Index 0 is the program name and is kept whatever it looks like; parse_args relies on it
    // being there.
    for (std::size_t i = 0; i < args.size(); ++i) {
        // ROS launchers append remapping arguments such as "__name:=x".
        if (i > 0 && args[i].rfind("__", 0) == 0) continue;
        // The parser takes "--name=" as a missing value; an empty value is accepted.
        if (i > 0 && args[i].rfind("--", 0) == 0 && args[i].size() > 3 && args[i].back() == '=' &&
            args[i].find('=') == args[i].size() - 1) {
            // "--camera-name=" becomes the two arguments "--camera-name" and "". Since the first
            // "=" must also be the last character, "--camera-name=a=" is left alone.
            args[i].pop_back();
            kept.push_back(std::move(args[i]));
            kept.emplace_back();
            continue;
        }
        kept.push_back(std::move(args[i]));
    }
    return kept;
}

// The options as given, before defaults and checks.
struct GivenOptions {
    // An empty optional means that the option was not given, which settings_from needs to know to
    // fill in a default.
    std::optional<std::string> jwt_secret, fmf_template, http_addr, csv_dir, camera_name, delay;
    bool no_browser = false, browser = false;
    // Must stay declared before tracker_values, whose initializer takes its size; the two vectors
    // are matched by index.
    std::vector<image_tracker::CliArgDef> tracker_defs = image_tracker::tracker_cli_args();
    std::vector<std::optional<std::string>> tracker_values =
        std::vector<std::optional<std::string>>(tracker_defs.size());
};

// The app keeps references to the members of given, so given must outlive parsing and its vectors
// must not be resized after this call.
void declare_options(CLI::App& app, GivenOptions& given) {
    app.set_version_flag("-V,--version", app_name() + " " + version_text());
    // The parser's messages quote the arguments as given; control characters in them (an escape
    // sequence in an unknown option) are shown escaped rather than sent to the terminal.
    app.failure_message([](const CLI::App* a, const CLI::Error& e) {
        // The simple message begins with e.what(), so cutting off that many characters of the
        // unescaped text leaves just the parser's own ending to append.
        const std::string what = e.what();
        std::string text = CLI::FailureMessage::simple(a, e);
        return escape_control_characters(what) + text.substr(what.size());
    });
    app.get_formatter()->column_width(40);
    auto* jwt =
        app.add_option("--jwt-secret", given.jwt_secret,
                       "Specifies the JWT secret. Falls back to the JWT_SECRET environment variable if "
                       "unspecified.");
    jwt->type_name("<JWT_SECRET>");
    auto* no_browser = app.add_flag("--no-browser", given.no_browser, "Prevent auto-opening of browser");
    auto* browser = app.add_flag("--browser", given.browser, "Force auto-opening of browser");
    // Giving both flags is a parse error.
    browser->excludes(no_browser);
    no_browser->excludes(browser);
    // default_str only sets what the help text shows; the value itself is filled in by
    // settings_from, from the same constant.
    app.add_option("--fmf_filename_template", given.fmf_template,
                   "Set the initial filename template of the destination to be saved to.")
        ->type_name("<fmf_filename_template>")
        ->default_str(std::string(kDefaultFmfFilenameTemplate));
    app.add_option("--http-server-addr", given.http_addr, "The port to open the HTTP server.")
        ->type_name("<http_server_addr>")
        ->default_str(std::string(kDefaultHttpServerAddr));
    app.add_option("--csv-save-dir", given.csv_dir, "The directory in which to save CSV data files.")
        ->type_name("<csv_save_dir>")
        ->default_str(std::string(kDefaultCsvSaveDir));
    app.add_option("--camera-name", given.camera_name, "The name of the desired camera.")
        ->type_name("<camera_name>");
    app.add_option("--ros-tracking-start-delay", given.delay,
                   "Delay (in seconds) prior to switching tracking on.")
        ->type_name("<ros_tracking_start_delay>")
        ->default_str(std::to_string(kDefaultRosTrackingStartDelay));
    for (std::size_t i = 0; i < given.tracker_defs.size(); ++i) {
        app.add_option("--" + given.tracker_defs[i].long_name, given.tracker_values[i],
                       given.tracker_defs[i].help)
            ->type_name("<" + given.tracker_defs[i].name + ">");
    }
}

// --jwt-secret, else JWT_SECRET (when it is text), else the built-in default.
std::string choose_jwt_secret(const std::optional<std::string>& given) {
    if (given) return *given;
    // check_utf8 returns a value for bad text, so the negation means valid. A variable that is set
    // but empty is returned as it is, not replaced by the default.
    if (const char* env = std::getenv("JWT_SECRET"); env && !check_utf8(env)) return env;
    return default_jwt_secret();
}

// The settings from the given options: defaults filled in, the secret checked against the
// addresses the server will listen on, the tracker's options read into its configuration.
AppResult<CliArgs> settings_from(const GivenOptions& given) {
    CliArgs out;
    out.jwt_secret = choose_jwt_secret(given.jwt_secret);

    out.ros_tracking_start_delay = kDefaultRosTrackingStartDelay;
    if (given.delay) {
        auto parsed_delay = parse_unsigned<std::uint64_t>(*given.delay);
        if (!parsed_delay) {
            return fail(Error::from_str("getting ros_tracking_start_delay: " + parsed_delay.error().text()));
        }
        out.ros_tracking_start_delay = *parsed_delay;
    }
    out.fmf_filename_template = given.fmf_template.value_or(std::string(kDefaultFmfFilenameTemplate));
    out.camera_name = given.camera_name;
    out.csv_save_dir = expand_tilde(given.csv_dir.value_or(std::string(kDefaultCsvSaveDir)));
    out.http_server_addr = given.http_addr.value_or(std::string(kDefaultHttpServerAddr));

    // The resolved addresses serve the secret check alone; the settings keep the address as text.
    // A host that cannot be resolved therefore stops start-up here.
    auto addrs = resolve_server_addr(out.http_server_addr);
    if (!addrs) return fail(std::move(addrs).error());
    if (auto r = check_secret_for_addresses(out.jwt_secret, *addrs); !r) return fail(std::move(r).error());

    out.no_browser = !given.browser;

    image_tracker::ParsedArgs tracker_args;
    // Only options that were given enter the map, so tracking_config_from_args can tell an absent
    // one from an empty one.
    for (std::size_t i = 0; i < given.tracker_defs.size(); ++i) {
        if (given.tracker_values[i])
            tracker_args.emplace(given.tracker_defs[i].name, *given.tracker_values[i]);
    }
    auto config = image_tracker::tracking_config_from_args(tracker_args);
    if (!config) return fail(from_tracker_error(std::move(config).error()));
    out.tracking_config = std::move(*config);
    return out;
}

}  // namespace

AppResult<std::variant<CliArgs, ParserExit>> parse_args(std::vector<std::string> args) {
    std::vector<std::string> kept = ORVALE_TRY(prepare_arguments(std::move(args)));
    CLI::App app{"", app_name()};
    GivenOptions given;
    declare_options(app, given);
    try {
        // The parser's vector overload takes its arguments last first and without the program
        // name: {"prog", "--camera-name", "x"} becomes {"x", "--camera-name"}. kept must therefore
        // hold at least one element.
        std::vector<std::string> reversed(kept.rbegin(), kept.rend() - 1);
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // Help and version requests arrive as ParseError too. exit prints the fitting text and
        // returns 0 for them; every other code is folded into 1.
        const int code = app.exit(e);
        return ParserExit{code == 0 ? 0 : 1};
    }
    return ORVALE_TRY(settings_from(given));
}

}  // namespace orvale
