#include <map>
#include <mutex>
#include <optional>

#include "frontdesk/highlevel.h"
#include "orvale/log.h"
#include "orvale/task_end.h"

namespace frontdesk::detail {

namespace {

const auto& log() {
    const auto& l = orvale::log::target<"frontdesk::highlevel">();
    return l;
}

struct Entry {
    ChunkSender chunk_sender;
    SessionKey session_key;
    std::string path;
    std::uint64_t first_version = 0;  // version of the state sent as the first event
};

}  // namespace

struct Broadcaster::Impl {
    orvale::Sender<ConnectionEvent> events_tx;
    mutable std::mutex table_mu;
    // The connections that are sent the state, owned by the broadcast. The server's StreamBook
    // keeps the same streams for its caps, but only weakly and without the state version each
    // was first sent; this table holds the senders that write the state and tells the
    // application (with the connection events) when a stream ends. The live view keeps its own
    // list on the streaming thread, learnt from those events.
    std::map<ConnectionKey, Entry> table;

    void tell(ConnectionEvent event, const char* failure_text) {
        if (!events_tx.try_send(std::move(event))) {
            SPDLOG_LOGGER_INFO(log(), fmt::runtime(failure_text), "sending on a closed channel");
        }
    }

    // Takes the connection `key`, whose response has ended, out of the table and tells the
    // application. Nothing when it is not in the table: gone already, or being pushed to, in
    // which case the push finds it closed.
    void forget_ended(ConnectionKey key) {
        std::optional<Entry> gone;
        {
            std::lock_guard lk(table_mu);
            auto it = table.find(key);
            if (it == table.end()) return;
            gone.emplace(std::move(it->second));
            table.erase(it);
        }
        tell(ConnectionEvent{Disconnected{}, gone->session_key, key, std::move(gone->path)},
             "Failed to send ConnectionEvent, probably no listener. {}");
    }
};

Broadcaster::Broadcaster(orvale::Sender<ConnectionEvent> events_tx) : impl_(std::make_shared<Impl>()) {
    impl_->events_tx = std::move(events_tx);
}

Broadcaster::~Broadcaster() = default;

void Broadcaster::accept(EventStreamConnection connection, std::string first_event,
                         std::uint64_t state_version) {
    impl_->tell(ConnectionEvent{Connected{connection.chunk_sender}, connection.session_key,
                                connection.connection_key, connection.path},
                "failed sending ConnectionEvent. probably no listener. {}");
    // The channel is new and nobody else has written to it, so there is room: the send fails
    // only when the browser has already closed the response.
    auto sent = connection.chunk_sender.try_send(EventChunk(std::move(first_event)));
    if (!sent) {
        SPDLOG_LOGGER_ERROR(log(), "failed to send value on initial connect: {}",
                            sent.error().kind == orvale::TrySendErrorKind::Full
                                ? "channel full"
                                : "sending on a closed channel");
        // The application was told Connected; tell it the connection is gone so that its
        // table does not keep it for the rest of the process.
        connection.chunk_sender.close();
        impl_->tell(ConnectionEvent{Disconnected{}, connection.session_key, connection.connection_key,
                                    std::move(connection.path)},
                    "Failed to send ConnectionEvent, probably no listener. {}");
        return;
    }
    const ConnectionKey key = connection.connection_key;
    const ChunkSender sender = connection.chunk_sender;
    {
        std::lock_guard lk(impl_->table_mu);
        impl_->table.insert_or_assign(key, Entry{std::move(connection.chunk_sender), connection.session_key,
                                                 std::move(connection.path), state_version});
    }
    // A connection that has ended leaves the table at once, not at the next push: the state may
    // not change for a long time, and every connection kept holds its buffer and its table
    // entries here and in the application. (The hook may run at once; the table's lock is not
    // held then.)
    sender.on_end([weak = std::weak_ptr<Impl>(impl_), key] {
        if (auto impl = weak.lock()) impl->forget_ended(key);
    });
}

void Broadcaster::push(const std::string& event, std::uint64_t state_version) {
    std::map<ConnectionKey, Entry> taken;
    {
        std::lock_guard lk(impl_->table_mu);
        taken.swap(impl_->table);
    }
    if (taken.empty()) return;
    // One shared text for every connection.
    EventChunk chunk(event);
    for (auto it = taken.begin(); it != taken.end();) {
        // A connection that was first sent this state or a newer one skips it: a change
        // still queued when the page connected must not take its state back.
        if (it->second.first_version >= state_version) {
            ++it;
            continue;
        }
        auto sent = it->second.chunk_sender.try_send(chunk);
        if (sent) {
            ++it;
            continue;
        }
        if (sent.error().kind == orvale::TrySendErrorKind::Full) {
            // A page that stopped reading must not hold up the others: drop its connection; its
            // event source reconnects by itself.
            SPDLOG_LOGGER_INFO(log(), "Event buffer of connection {} is full, dropping the connection.",
                               it->first);
            it->second.chunk_sender.close();
        } else {
            SPDLOG_LOGGER_INFO(log(), "Failed to send data to event stream, client probably disconnected. {}",
                               "sending on a closed channel");
        }
        impl_->tell(
            ConnectionEvent{Disconnected{}, it->second.session_key, it->first, std::move(it->second.path)},
            "Failed to send ConnectionEvent, probably no listener. {}");
        it = taken.erase(it);
    }
    std::lock_guard lk(impl_->table_mu);
    // Connections entered meanwhile stay beside the ones put back.
    taken.merge(impl_->table);
    impl_->table.swap(taken);
}

std::size_t Broadcaster::connection_count() const {
    std::lock_guard lk(impl_->table_mu);
    return impl_->table.size();
}

std::function<void(std::exception_ptr)> report_task_end(std::string name) {
    return orvale::report_escaped(log(), "task " + name);
}

}  // namespace frontdesk::detail
