/*
 * Closes one stream: the entry leaves the book first, then its control and its connection are
 * told, where they still exist.
 */
#include "lowlevel/stream_book.h"

#include "lowlevel/lowlevel_log.h"

namespace frontdesk::detail {

void StreamBook::close(std::uint64_t id, const char* full) {
    // Copied, since remove() erases the entry that the lines below still read.
    Stream stream = streams_.at(id);
    remove(id);
    SPDLOG_LOGGER_DEBUG(lowlevel_log(), "event-stream cap of {} reached; closing a stream of {}", full,
                        stream.address);
    if (auto control = stream.control.lock()) control->abort();
    if (auto conn = stream.conn.lock()) conn->close();
}

}  // namespace frontdesk::detail
