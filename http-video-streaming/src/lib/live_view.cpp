#include "http_video_streaming/live_view.h"

#include <mutex>
#include <utility>

#include "connection_events.h"
#include "firehose_loop.h"

namespace http_video_streaming {

namespace detail {

orvale::asio::awaitable<void> watch_connection_events(
    orvale::Receiver<frontdesk::ConnectionEvent> events, std::shared_ptr<ConnectionTable> table,
    std::function<void(const frontdesk::ConnectionEvent&)> observe) {
    for (;;) {
        std::optional<frontdesk::ConnectionEvent> ev = co_await events.async_recv();
        if (!ev) co_return;
        {
            std::lock_guard lock(table->mutex);
            if (auto* c = std::get_if<frontdesk::Connected>(&ev->kind)) {
                table->entries.insert_or_assign(ev->connection_key,
                                                ConnectionEntry{c->chunk_sender, ev->session_key, ev->path});
            } else {
                table->entries.erase(ev->connection_key);
            }
        }
        if (observe) observe(*ev);
    }
}

}  // namespace detail

LiveView::LiveView(AcknowledgementReceiver acknowledgements, LiveViewOptions options)
    : table_(std::make_shared<ConnectionTable>()),
      acknowledgements_(std::move(acknowledgements)),
      options_(std::move(options)) {
    acknowledgements_.accept_only_from(table_);
}

LiveView LiveView::create(AcknowledgementReceiver acknowledgements, LiveViewOptions options) {
    return LiveView(std::move(acknowledgements), std::move(options));
}

orvale::asio::awaitable<void> LiveView::watch_connection_events(
    orvale::Receiver<frontdesk::ConnectionEvent> events) {
    return detail::watch_connection_events(std::move(events), table_, options_.observe);
}

Error LiveView::stream(orvale::Receiver<FirehoseFrame> frames) {
    if (!options_.encode) {
        return firehose_thread(table_, std::move(frames), std::move(acknowledgements_), options_.named_only,
                               options_.events_path);
    }
    return detail::firehose_loop(table_, std::move(frames), std::move(acknowledgements_), options_.named_only,
                                 options_.events_path, options_.encode);
}

std::size_t LiveView::connection_count() const {
    std::lock_guard lock(table_->mutex);
    return table_->entries.size();
}

bool LiveView::has_connection(frontdesk::ConnectionKey key) const {
    std::lock_guard lock(table_->mutex);
    return table_->entries.contains(key);
}

bool LiveView::connection_closed(frontdesk::ConnectionKey key) const {
    std::lock_guard lock(table_->mutex);
    auto it = table_->entries.find(key);
    return it != table_->entries.end() && it->second.chunk_sender.is_closed();
}

}  // namespace http_video_streaming
