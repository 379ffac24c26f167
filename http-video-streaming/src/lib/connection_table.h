// The live view's table of open event-stream connections, shared by the event loop's
// connection-event task and the streaming thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "frontdesk/types.h"

namespace http_video_streaming::detail {

// One open event-stream connection as the application knows it.
struct ConnectionEntry {
    frontdesk::ChunkSender chunk_sender;
    frontdesk::SessionKey session_key;
    std::string path;
};

// The connection-event task writes it; the streaming thread only reads it, once per frame. Each
// operation takes the table's mutex once, for itself alone, so that no caller holds it or can
// forget to.
class ConnectionTable {
public:
    using Entries = std::unordered_map<frontdesk::ConnectionKey, ConnectionEntry>;

    // Enters a connection under its key, replacing an entry under the same key.
    void enter(frontdesk::ConnectionKey key, ConnectionEntry entry);
    // Removes the entry of a key; a key that the table does not hold is ignored.
    void remove(frontdesk::ConnectionKey key);

    std::size_t size() const;
    bool contains(frontdesk::ConnectionKey key) const;
    // Whether the page of a connection in the table has closed its event stream; false for a
    // key that the table does not hold.
    bool closed(frontdesk::ConnectionKey key) const;

    // A copy of the entries when the table has changed since the caller last saw it, and none
    // when it has not. `seen` is the caller's own mark: it starts at 0 and is moved to the
    // table's present state at each copy. The streaming thread calls it once per frame, so a
    // frame costs one comparison and the entries are copied only when connections come or go.
    std::optional<Entries> changed_since(std::uint64_t& seen) const;

private:
    mutable std::mutex mutex_;
    Entries entries_;
    std::uint64_t changes_ = 0;
};

}  // namespace http_video_streaming::detail
