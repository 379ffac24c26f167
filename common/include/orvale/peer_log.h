// Log records about what peers send. A peer must not be able to grow the log faster than it is
// refused: a value it sent is written cut short and with its control characters escaped, and
// the records of its repeated refusals are counted and summarised instead of each written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "orvale/log_pace.h"

namespace orvale {

// How many characters of a value from a peer a log record shows.
inline constexpr std::size_t kPeerTextChars = 128;

// A value from a peer as a log record writes it: its first 128 characters (UTF-8 sequences),
// control and format characters escaped as by escape_control_characters; a longer value is
// marked as cut and its size given: "<first 128 characters>... (<n> bytes)".
std::string peer_text(std::string_view value);

// Only cut, with the same mark, for a text whose every printed form escapes it anyway.
std::string cut_peer_text(std::string_view value);

// The same in its printed form, in double quotes (as by quote_escaped):
// "\"<first 128 characters>\"... (<n> bytes)" when cut.
std::string quote_peer_text(std::string_view value);

// Counts the refusals of each peer and says which of them are to be logged: the first few of a
// peer in each interval; of the rest only the number, in one warn record when the interval has
// ended: "<n> more refusals from <peer> in <s> s were not logged". That record is written with
// the next refusal from any peer once the interval is over. Safe to use from several threads.
class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t logged_per_interval = 5;
        Clock::duration interval = std::chrono::seconds(10);
        // Peers counted apart at most; the refusals of further peers are counted together,
        // under "other peers".
        std::size_t peers = 4096;
    };

    explicit RefusalLog(std::shared_ptr<spdlog::logger> logger);
    RefusalLog(std::shared_ptr<spdlog::logger> logger, Limits limits);

    // One more refusal from `peer` (an address text; empty when unknown) at `now`; true when
    // its record is to be written.
    bool admit(std::string_view peer, Clock::time_point now = Clock::now());

private:
    void summarise(const std::string& peer, std::uint64_t unlogged);
    void sweep(Clock::time_point now);

    std::shared_ptr<spdlog::logger> logger_;
    Limits limits_;
    std::mutex mu_;
    std::map<std::string, LogPace, std::less<>> counts_;
    Clock::time_point next_sweep_{};
};

}  // namespace orvale
