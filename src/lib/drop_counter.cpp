#include "orvale_app/drop_counter.h"

namespace orvale {

DropCounter::DropCounter(std::shared_ptr<spdlog::logger> logger, std::string what)
    : logger_(std::move(logger)), what_(std::move(what)) {}

void DropCounter::count() {
    const std::uint64_t total = total_.fetch_add(1, std::memory_order_relaxed) + 1;
    const LogPace::Verdict verdict = pace_.occur();
    if (!verdict.write) return;
    // The drops since the last report: this one and those that got no record of their own.
    SPDLOG_LOGGER_WARN(logger_, "dropped {} {} since the last report, {} in all", verdict.unwritten + 1,
                       what_, total);
}

}  // namespace orvale
