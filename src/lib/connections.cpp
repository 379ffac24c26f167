/*
 * Keeps a shared table of open streaming connections in step with connect and disconnect events,
 * and runs the video-streaming loop that is handed the same table. The table's mutex guards the
 * event side's changes. When the streaming loop returns or throws, the process is ended with a
 * report.
 */
#include "orvale_app/connections.h"

#include "orvale_app/app_error.h"

namespace orvale {

asio::awaitable<void> watch_connection_events(
    Receiver<frontdesk::ConnectionEvent> events, std::shared_ptr<ConnectionTable> table,
    std::function<void(const frontdesk::ConnectionEvent&)> observe) {
    for (;;) {
        std::optional<frontdesk::ConnectionEvent> ev = co_await events.async_recv();
        // No event means that the channel has ended, which ends the coroutine.
        if (!ev) co_return;
        {
            // The inner scope releases the lock before observe runs and before the next co_await,
            // so neither happens with the mutex held.
            std::lock_guard lock(table->mutex);
            if (auto* c = std::get_if<frontdesk::Connected>(&ev->kind)) {
                table->entries.insert_or_assign(
                    ev->connection_key,
                    http_video_streaming::ConnectionEntry{c->chunk_sender, ev->session_key, ev->path});
            } else {
                table->entries.erase(ev->connection_key);
            }
        }
        if (observe) observe(*ev);
    }
}

void firehose_thread_body(std::shared_ptr<ConnectionTable> table, Receiver<FirehoseFrame> frames,
                          http_video_streaming::AcknowledgementReceiver acknowledgements) {
    try {
        http_video_streaming::Error e = http_video_streaming::firehose_thread(
            std::move(table), std::move(frames), std::move(acknowledgements), false, kEventsPath);
        // A closed frame or acknowledgement channel means that the frame-processing thread or
        // the event loop has ended; that part's own report names the cause.
        if (e.is<RecvError>()) report_fatal_after_peer_and_exit(e);
        const auto* text = e.kind_if<Msg>();
        if (text && text->text_ == "firehose_callback_tx lost") report_fatal_after_peer_and_exit(e);
        report_fatal_and_exit(e);
    } catch (const std::exception& ex) {
        // An exception must not leave a thread's body, since that would call std::terminate
        // without this report.
        report_fatal_and_exit(Error::from_str(std::string("video-streaming thread: ") + ex.what()));
    }
}

}  // namespace orvale
