// Terminal logging: one spdlog logger per target on one coloured standard-error sink.
//
// Records carry their source file and line, so log through the SPDLOG_LOGGER_* macros, with the
// target's logger looked up once. Each target's text is written once, in an accessor beside the
// code that logs under it (in a header when several files do), and every file logs through that
// accessor, so a misspelt target fails to build instead of making a target that no ORVALE_LOG
// directive matches:
//     inline const std::shared_ptr<spdlog::logger>& ros_log() { return target<"image_tracker::ros">(); }
//     SPDLOG_LOGGER_INFO(ros_log(), "created service {}", service);
//
// ORVALE_LOG chooses levels: comma-separated directives, each a level ("debug"), a target
// ("frontdesk", meaning trace for it) or "target=level"; the longest target prefix wins. An
// invalid directive prints "warning: invalid logging spec '<d>', ignoring it" on standard error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace orvale::log {

struct Directive {
    std::optional<std::string> target;  // none: the global level
    spdlog::level::level_enum level;
};

struct FilterSpec {
    std::vector<Directive> directives;
    // The level for a target: the directive with the longest matching prefix, else the global
    // one, else info.
    spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses a filter spec; invalid directives are reported to `warnings` (one text each) and left out.
FilterSpec parse_filter_spec(std::string_view spec, std::vector<std::string>* warnings);

// Installs the terminal sink and the filter from ORVALE_LOG. Calling it twice fails, as in the
// program's start-up; loggers taken before it are brought under the new filter.
bool init();

// The logger of a target, created on first use with the current filter.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// A target's name as a template argument.
template <std::size_t N>
struct TargetName {
    char text[N];
    constexpr TargetName(const char (&name)[N]) { std::copy_n(name, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The logger of the target `Name`, looked up on first use and kept: the one accessor that every
// file logging under a target uses.
template <TargetName Name>
const std::shared_ptr<spdlog::logger>& target() {
    static const std::shared_ptr<spdlog::logger> kept = logger(Name.view());
    return kept;
}

// Adds a sink to every logger, present and future (tests record lines this way); safe while
// other threads log.
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Re-applies a filter spec to every logger (tests).
void set_filter_spec(std::string_view spec);

// The pattern every sink uses: local time, short level name, target, source, message.
std::unique_ptr<spdlog::formatter> make_formatter();

}  // namespace orvale::log
