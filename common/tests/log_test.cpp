/*
 * Checks how a filter text is turned into levels per target, and how a finished log line looks.
 * The first two tests only parse a filter text and ask it for levels. The last one logs through
 * the real loggers into a string and inspects the result.
 */
#include "orvale/log.h"

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include <gtest/gtest.h>

namespace {

using spdlog::level::level_enum;
namespace lvl = spdlog::level;

TEST(LogFilter, LongestPrefixWins) {
    struct Case {
        const char* spec;
        const char* target;
        level_enum expect;
    };
    // The order of the directives does not matter, only the length of the matching prefix. Without
    // a bare level, other targets stay at info; a target without a level gets trace.
    // frontdesk::highlevel is not covered by frontdesk::lowlevel, so it falls back to frontdesk
    // and its error level.
    const Case cases[] = {
        {"", "orvale", lvl::info},
        {"debug", "orvale", lvl::debug},
        {"warn,frontdesk=trace", "frontdesk::lowlevel", lvl::trace},
        {"warn,frontdesk=trace", "orvale", lvl::warn},
        {"frontdesk=error,frontdesk::lowlevel=debug", "frontdesk::lowlevel", lvl::debug},
        {"frontdesk::lowlevel=debug,frontdesk=error", "frontdesk::highlevel", lvl::err},
        {"image_tracker", "image_tracker::ros", lvl::trace},
        {"off", "dc1394", lvl::off},
        {" info , dc1394 = trace ", "dc1394", lvl::trace},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        auto spec = orvale::log::parse_filter_spec(c.spec, &warnings);
        EXPECT_TRUE(warnings.empty()) << c.spec;
        EXPECT_EQ(spec.level_for(c.target), c.expect) << c.spec << " / " << c.target;
    }
}

TEST(LogFilter, InvalidDirectivesAreReportedAndSkipped) {
    std::vector<std::string> warnings;
    // Only "debug" is usable: loud is no level, a=b=c has two equal signs and =info has no target.
    // The bad entry for orvale leaves it at the general level.
    auto spec = orvale::log::parse_filter_spec("debug,orvale=loud,a=b=c,=info", &warnings);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "warning: invalid logging spec 'orvale=loud', ignoring it");
    EXPECT_EQ(warnings[1], "warning: invalid logging spec 'a=b=c', ignoring it");
    EXPECT_EQ(warnings[2], "warning: invalid logging spec '=info', ignoring it");
    EXPECT_EQ(spec.level_for("orvale"), lvl::debug);
}

TEST(Log, LineCarriesTimeLevelTargetAndSource) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    orvale::log::add_sink(sink);
    orvale::log::set_filter_spec("info,image_tracker=debug");
    auto lg = orvale::log::logger("image_tracker");
    // The macros record the file and line that the checks below look for; a direct call such as
    // lg->debug() would leave them out.
    SPDLOG_LOGGER_DEBUG(lg, "found {} points", 3);
    SPDLOG_LOGGER_TRACE(lg, "hidden");
    SPDLOG_LOGGER_WARN(orvale::log::logger("orvale"), "careful");
    // The sink holds a reference to out, so it is taken off before this local stream goes away.
    orvale::log::remove_sink(sink);
    std::string text = out.str();
    // "Dec 14 15:10:30.123 DEBG image_tracker log_test.cpp:NN: found 3 points"
    EXPECT_NE(text.find(" DEBG image_tracker log_test.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find(": found 3 points\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN orvale log_test.cpp:"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    ASSERT_GT(text.size(), 20u);
    // In "Dec 14 15:10:30.123" the space after the month is at index 3 and the dot at index 15.
    EXPECT_EQ(text[3], ' ');
    EXPECT_EQ(text[15], '.');  // milliseconds after the seconds
}

}  // namespace
