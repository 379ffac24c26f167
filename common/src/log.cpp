/*
 * Hands out named loggers that share one distributing sink, with levels chosen by a filter text.
 * One registry behind a mutex holds the loggers, the sink and the current filter. Whichever of
 * most entry points runs first reads the filter from the environment and attaches the terminal, so
 * loggers may be obtained before init() is called. A new filter is applied to existing loggers at
 * once and to later ones when they are made.
 */
#include "orvale/log.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace orvale::log {

namespace {

// The level's short name, as the terminal shows it.
class ShortLevelFlag final : public spdlog::custom_flag_formatter {
public:
    // Every name is four characters wide, the blank default included, so the columns after it stay
    // aligned.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view s;
        switch (msg.level) {
            case spdlog::level::critical:
                s = "CRIT";
                break;
            case spdlog::level::err:
                s = "ERRO";
                break;
            case spdlog::level::warn:
                s = "WARN";
                break;
            case spdlog::level::info:
                s = "INFO";
                break;
            case spdlog::level::debug:
                s = "DEBG";
                break;
            case spdlog::level::trace:
                s = "TRCE";
                break;
            default:
                s = "    ";
                break;
        }
        dest.append(s.data(), s.data() + s.size());
    }
    // spdlog clones a formatter together with its custom flags, for instance to give each sink its
    // own copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<ShortLevelFlag>();
    }
};

struct Registry {
    std::mutex mu;
    bool initialised = false;
    bool spec_read = false;
    FilterSpec spec;
    // Every logger writes into this one sink, which forwards to the terminal and to any sink a
    // test adds; adding and removing go through its own lock, so they are safe while other
    // threads log.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // Keeps every logger alive, so that a changed filter can reach it. The transparent comparison
    // allows lookup by string_view without building a string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    // Reads ORVALE_LOG once; called with mu held.
    void ensure_spec() {
        if (spec_read) return;
        spec_read = true;
        const char* v = std::getenv("ORVALE_LOG");
        std::vector<std::string> warnings;
        spec = parse_filter_spec(v ? v : "", &warnings);
        // Written directly to standard error, because the terminal sink is attached only below.
        for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
        // Attached here so that it happens exactly once, however many entry points call this.
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        sink->set_formatter(make_formatter());
        dist->add_sink(std::move(sink));
    }
};

// Built on first use, so a logger may be requested even while other static objects are being
// initialised.
Registry& registry() {
    static Registry r;
    return r;
}

// Ignores case. The cast to unsigned char is needed because tolower is undefined for negative
// values other than EOF.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
    std::string l;
    for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (l == "off") return spdlog::level::off;
    if (l == "error") return spdlog::level::err;
    if (l == "warn") return spdlog::level::warn;
    if (l == "info") return spdlog::level::info;
    if (l == "debug") return spdlog::level::debug;
    if (l == "trace") return spdlog::level::trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// The longest directive that is a prefix of the target wins, then the last one without a target,
// then info. With "warn,net=debug,net::tcp=error", "net::tcp::x" gets error, "net::udp" debug and
// "db" warn. The prefix is plain text, so "net" covers "network" as well.
spdlog::level::level_enum FilterSpec::level_for(std::string_view target) const {
    std::optional<spdlog::level::level_enum> global;
    std::size_t best_len = 0;
    std::optional<spdlog::level::level_enum> best;
    for (const auto& d : directives) {
        if (!d.target) {
            global = d.level;
        } else if (target.substr(0, d.target->size()) == *d.target &&
                   (!best || d.target->size() >= best_len)) {
            best = d.level;
            best_len = d.target->size();
        }
    }
    if (best) return *best;
    if (global) return *global;
    return spdlog::level::info;
}

// Keeps the order of the directives, on which level_for relies for ties. A faulty part is dropped
// and the others still count; a null `warnings` drops it silently.
FilterSpec parse_filter_spec(std::string_view spec, std::vector<std::string>* warnings) {
    FilterSpec out;
    auto warn = [&](std::string_view part) {
        if (warnings)
            warnings->push_back("warning: invalid logging spec '" + std::string(part) + "', ignoring it");
    };
    std::size_t start = 0;
    // After the last part, start is size + 1, which ends the loop. Empty parts, as in
    // "a=info,,b=warn", are skipped.
    while (start <= spec.size()) {
        std::size_t end = spec.find(',', start);
        if (end == std::string_view::npos) end = spec.size();
        std::string_view part = trim(spec.substr(start, end - start));
        start = end + 1;
        if (part.empty()) {
            if (end == spec.size()) break;
            continue;
        }
        std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            // A bare level sets the global level; a bare name turns its target fully on.
            if (auto lvl = parse_level(part)) {
                out.directives.push_back({std::nullopt, *lvl});
            } else {
                out.directives.push_back({std::string(part), spdlog::level::trace});
            }
            continue;
        }
        std::string_view name = trim(part.substr(0, eq));
        std::string_view level = trim(part.substr(eq + 1));
        // The split is at the first '=', so "a=b=c" leaves "b=c" as the level and is refused.
        if (level.find('=') != std::string_view::npos || name.empty()) {
            warn(part);
            continue;
        }
        auto lvl = parse_level(level);
        if (!lvl) {
            warn(part);
            continue;
        }
        out.directives.push_back({std::string(name), *lvl});
    }
    return out;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be known before set_pattern, which compiles the pattern and looks up %* there.
    // %^ and %$ enclose the coloured part, here just the level.
    f->add_flag<ShortLevelFlag>('*');
    f->set_pattern("%b %d %H:%M:%S.%e %^%*%$ %n %s:%#: %v");
    return f;
}

// True only for the first call; later calls change nothing.
bool init() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    if (r.initialised) return false;
    r.initialised = true;
    r.ensure_spec();
    // Loggers obtained earlier already have a level from the same filter; this brings them all in
    // line with the current one.
    for (auto& [name, lg] : r.loggers) lg->set_level(r.spec.level_for(name));
    return true;
}

// Returns the same logger for the same target. The lock covers both lookup and insertion, so two
// threads cannot create two loggers for one name. The logger is not entered in spdlog's own
// registry, so spdlog's global settings do not reach it.
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    r.ensure_spec();
    auto lg = std::make_shared<spdlog::logger>(std::string(target), r.dist);
    lg->set_level(r.spec.level_for(target));
    // Warnings and worse are flushed at once, so they are not left in a buffer if the process ends
    // soon after.
    lg->flush_on(spdlog::level::warn);
    r.loggers.emplace(std::string(target), lg);
    return lg;
}

void add_sink(spdlog::sink_ptr sink) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.ensure_spec();
    // Replaces whatever formatter the sink had, so added sinks show the same layout as the
    // terminal.
    sink->set_formatter(make_formatter());
    r.dist->add_sink(std::move(sink));
}

// The sink is found by pointer, so pass the one that was given to add_sink.
void remove_sink(const spdlog::sink_ptr& sink) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.dist->remove_sink(sink);
}

void set_filter_spec(std::string_view spec) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    // Must come before the assignment: otherwise the first later use would read the environment
    // and overwrite the filter set here.
    r.ensure_spec();
    r.spec = parse_filter_spec(spec, nullptr);
    for (auto& [name, lg] : r.loggers) lg->set_level(r.spec.level_for(name));
}

}  // namespace orvale::log
