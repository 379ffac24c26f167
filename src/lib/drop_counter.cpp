#include "orvale_app/drop_counter.h"

namespace orvale {

DropCounter::DropCounter(std::shared_ptr<spdlog::logger> logger, std::string what)
    : logger_(std::move(logger)), what_(std::move(what)) {}

void DropCounter::count() {
    const std::uint64_t total = total_.fetch_add(1, std::memory_order_relaxed) + 1;
    ++since_report_;
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - last_report_ < std::chrono::seconds(1)) return;
    SPDLOG_LOGGER_WARN(logger_, "dropped {} {} since the last report, {} in all", since_report_, what_,
                       total);
    since_report_ = 0;
    last_report_ = now;
    reported_ = true;
}

}  // namespace orvale
