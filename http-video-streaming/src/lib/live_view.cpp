#include "http_video_streaming/live_view.h"

#include <utility>

#include "acknowledgement_filter.h"
#include "connection_events.h"
#include "connection_table.h"
#include "firehose_thread.h"

namespace http_video_streaming {

namespace detail {

orvale::asio::awaitable<void> watch_connection_events(
    orvale::Receiver<frontdesk::ConnectionEvent> events, std::shared_ptr<ConnectionTable> table,
    std::function<void(const frontdesk::ConnectionEvent&)> observe) {
    for (;;) {
        std::optional<frontdesk::ConnectionEvent> ev = co_await events.async_recv();
        if (!ev) co_return;
        if (auto* c = std::get_if<frontdesk::Connected>(&ev->kind)) {
            table->enter(ev->connection_key, ConnectionEntry{c->chunk_sender, ev->session_key, ev->path});
        } else {
            table->remove(ev->connection_key);
        }
        if (observe) observe(*ev);
    }
}

}  // namespace detail

LiveView::LiveView(AcknowledgementReceiver acknowledgements, LiveViewOptions options)
    : table_(std::make_shared<detail::ConnectionTable>()),
      acknowledgements_(std::move(acknowledgements)),
      options_(std::move(options)) {
    detail::accept_only_from(acknowledgements_, table_);
}

LiveView LiveView::create(AcknowledgementReceiver acknowledgements, LiveViewOptions options) {
    return LiveView(std::move(acknowledgements), std::move(options));
}

orvale::asio::awaitable<void> LiveView::watch_connection_events(
    orvale::Receiver<frontdesk::ConnectionEvent> events) {
    return detail::watch_connection_events(std::move(events), table_, options_.observe);
}

Error LiveView::stream(orvale::Receiver<FirehoseFrame> frames) {
    const JpegEncoder encode = options_.encode ? options_.encode : JpegEncoder(&convert_image::frame_to_jpeg);
    return detail::firehose_thread(table_, std::move(frames), std::move(acknowledgements_),
                                   options_.named_only, options_.events_path, encode);
}

std::size_t LiveView::connection_count() const { return table_->size(); }

bool LiveView::has_connection(frontdesk::ConnectionKey key) const { return table_->contains(key); }

bool LiveView::connection_closed(frontdesk::ConnectionKey key) const { return table_->closed(key); }

}  // namespace http_video_streaming
