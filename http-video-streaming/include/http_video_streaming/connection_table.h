// The application's table of open event-stream connections, shared with the streaming thread.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "frontdesk/types.h"

namespace http_video_streaming {

// One open event-stream connection as the application knows it.
struct ConnectionEntry {
    frontdesk::ChunkSender chunk_sender;
    frontdesk::SessionKey session_key;
    std::string path;
};

// The connection-event task writes it; the streaming thread only reads it, once per frame.
// Hold `mutex` for every access.
struct ConnectionTable {
    std::mutex mutex;
    std::unordered_map<frontdesk::ConnectionKey, ConnectionEntry> entries;
};

}  // namespace http_video_streaming
