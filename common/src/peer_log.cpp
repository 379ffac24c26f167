/*
 * Prepares text received from peers for the log and limits how many refusals are logged per peer.
 * Each refusal goes through admit, which keeps one LogPace per peer under a mutex and answers
 * whether the caller should log it. What was held back is summed up in a single warning once the
 * peer's interval has ended, either by the periodic sweep or by that peer's next refusal.
 */
#include "orvale/peer_log.h"

#include "orvale/terminal_text.h"

namespace orvale {

namespace {

// The mark after a value that was cut: its size in bytes.
std::string cut_mark(std::string_view value) { return "... (" + std::to_string(value.size()) + " bytes)"; }

constexpr std::string_view kUnknownPeer = "an unknown address";
constexpr std::string_view kOtherPeers = "other peers";

}  // namespace

std::string peer_text(std::string_view value) {
    // Cut before escaping, so the limit counts the peer's own characters and no escape sequence is
    // split.
    const std::string_view shown = first_characters(value, kPeerTextChars);
    std::string out = escape_control_characters(shown);
    if (shown.size() < value.size()) out += cut_mark(value);
    return out;
}

std::string cut_peer_text(std::string_view value) {
    const std::string_view shown = first_characters(value, kPeerTextChars);
    std::string out(shown);
    if (shown.size() < value.size()) out += cut_mark(value);
    return out;
}

std::string quote_peer_text(std::string_view value) {
    const std::string_view shown = first_characters(value, kPeerTextChars);
    std::string out = quote_escaped(shown);
    if (shown.size() < value.size()) out += cut_mark(value);
    return out;
}

RefusalLog::RefusalLog(std::shared_ptr<spdlog::logger> logger) : RefusalLog(std::move(logger), Limits{}) {}

RefusalLog::RefusalLog(std::shared_ptr<spdlog::logger> logger, Limits limits)
    : logger_(std::move(logger)), limits_(limits) {}

bool RefusalLog::admit(std::string_view peer, Clock::time_point now) {
    std::lock_guard lk(mu_);
    if (now >= next_sweep_) sweep(now);
    std::string_view key = peer.empty() ? kUnknownPeer : peer;
    auto it = counts_.find(key);
    // A full table sends new peers to one shared entry, which may itself exceed the limit by one:
    // with peers = 2, the third and fourth peers both count under "other peers".
    if (it == counts_.end() && counts_.size() >= limits_.peers) {
        key = kOtherPeers;
        it = counts_.find(key);
    }
    if (it == counts_.end())
        it = counts_.emplace(std::string(key), LogPace(limits_.logged_per_interval, limits_.interval)).first;
    const LogPace::Verdict verdict = it->second.occur(now);
    // Non-zero when this peer's interval ended after the last sweep, so its count is reported
    // before it is lost.
    summarise(it->first, verdict.unwritten);
    return verdict.write;
}

void RefusalLog::summarise(const std::string& peer, std::uint64_t unlogged) {
    if (unlogged == 0) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(limits_.interval).count();
    SPDLOG_LOGGER_WARN(logger_, "{} more refusals from {} in {} s were not logged", unlogged, peer, seconds);
}

// Summarises and forgets the peers whose interval has ended. It runs at most ten times an
// interval, so a refusal costs a walk over every peer only now and then.
void RefusalLog::sweep(Clock::time_point now) {
    for (auto it = counts_.begin(); it != counts_.end();) {
        if (auto unlogged = it->second.end_if_over(now)) {
            summarise(it->first, *unlogged);
            it = counts_.erase(it);
        } else {
            ++it;
        }
    }
    // With an interval of 60 s, sweeps are at least 6 s apart.
    next_sweep_ = now + limits_.interval / 10;
}

}  // namespace orvale
