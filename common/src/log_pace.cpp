/*
 * Counts occurrences in an interval that opens with the first one, allows a fixed number to be
 * written, and reports the unwritten rest when it ends.
 */
#include "orvale/log_pace.h"

namespace orvale {

LogPace::Verdict LogPace::occur(Clock::time_point now) {
    // Runs before the count goes up, so an occurrence that finds the interval over opens the next
    // one.
    const std::uint64_t ended = end_if_over(now).value_or(0);
    if (occurrences_ == 0) started_ = now;
    ++occurrences_;
    return Verdict{occurrences_ <= written_per_interval_, ended};
}

std::optional<std::uint64_t> LogPace::end_if_over(Clock::time_point now) {
    if (occurrences_ == 0 || now - started_ < interval_) return std::nullopt;
    const std::uint64_t n = unwritten();
    occurrences_ = 0;
    return n;
}

std::uint64_t LogPace::unwritten() const {
    return occurrences_ > written_per_interval_ ? occurrences_ - written_per_interval_ : 0;
}

}  // namespace orvale
