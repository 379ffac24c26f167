/*
 * Keeps the entries and a count of their changes under one mutex. enter and remove advance the
 * count, and changed_since compares it with the reader's mark to decide whether a copy is due.
 */
#include "connection_table.h"

#include <utility>

namespace http_video_streaming::detail {

void ConnectionTable::enter(frontdesk::ConnectionKey key, ConnectionEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(key, std::move(entry));
    ++changes_;
}

void ConnectionTable::remove(frontdesk::ConnectionKey key) {
    std::lock_guard lock(mutex_);
    // A key that was not there leaves the count alone, so readers make no needless copy.
    if (entries_.erase(key) != 0) ++changes_;
}

std::size_t ConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool ConnectionTable::contains(frontdesk::ConnectionKey key) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(key);
}

bool ConnectionTable::closed(frontdesk::ConnectionKey key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.chunk_sender.is_closed();
}

std::optional<ConnectionTable::Entries> ConnectionTable::changed_since(std::uint64_t& seen) const {
    std::lock_guard lock(mutex_);
    if (seen == changes_) return std::nullopt;
    // Mark and copy are taken under one lock, so no change can slip between them.
    seen = changes_;
    return entries_;
}

}  // namespace http_video_streaming::detail
