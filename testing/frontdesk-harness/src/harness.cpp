/*
 * Runs the page server and the live view inside one process, on an io thread that drives the
 * io_context and a firehose thread that stays in LiveView::stream. Harness::start binds the
 * server, wires the channels and only then starts both threads, so a failed start leaves no thread
 * behind. Connection events pass through a coroutine that forwards, counts and optionally notes
 * them; callbacks pass through another that forwards acknowledgements and optionally records them.
 * Frames come from the caller through a bounded channel. The caller's threads share the connection
 * table, the acknowledgement sender and the streaming error with these threads, each under its own
 * mutex.
 */
#include "frontdesk_harness/harness.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "frontdesk/server.h"
#include "frontdesk/service.h"
#include "http_video_streaming/live_view.h"
#include "orvale/asio.h"
#include "orvale/log.h"
#include "orvale_app/page_service.h"

namespace frontdesk_harness {

namespace asio = orvale::asio;
using http_video_streaming::FirehoseFrame;
using http_video_streaming::LiveView;

namespace {

// The application's callback task, reduced to what the browser tests need: every callback is
// recorded, and frame acknowledgements go on to the streaming thread.
asio::awaitable<void> callback_loop(orvale::Receiver<frontdesk::CallbackWithSession> callbacks,
                                    std::shared_ptr<std::mutex> ack_mutex,
                                    std::shared_ptr<http_video_streaming::AcknowledgementSender> ack_tx,
                                    orvale::Sender<frontdesk::CallbackWithSession> recorded, bool record) {
    for (;;) {
        std::optional<frontdesk::CallbackWithSession> cb = co_await callbacks.async_recv();
        if (!cb) break;
        // Acknowledging comes before recording because the record below moves the callback away,
        // arguments included. The lock keeps close_acknowledgements, called from another thread,
        // from resetting the sender between the valid() check and its use.
        if (cb->callback.name == http_video_streaming::kAcknowledgementCallback) {
            std::lock_guard lock(*ack_mutex);
            if (ack_tx->valid()) (void)ack_tx->acknowledge(cb->callback.args, cb->peer);
        }
        if (record) (void)recorded.try_send(std::move(*cb));
    }
}

// The connections that the connection events have announced, kept by the harness for the tests'
// questions; the live view keeps its own list on the streaming thread, which no other thread may
// read.
class AnnouncedConnections {
public:
    void apply(const frontdesk::ConnectionEvent& ev) {
        std::lock_guard lock(mutex_);
        // An event of any kind other than Connected removes the key. A repeated Connected for one
        // key replaces the sender, so the count does not grow.
        if (auto* c = std::get_if<frontdesk::Connected>(&ev.kind)) {
            senders_.insert_or_assign(ev.connection_key, c->chunk_sender);
        } else {
            senders_.erase(ev.connection_key);
        }
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return senders_.size();
    }
    bool contains(frontdesk::ConnectionKey key) const {
        std::lock_guard lock(mutex_);
        return senders_.contains(key);
    }
    // True only for a connection still in the table whose chunk sender is closed. Once its
    // disconnect event has been applied the key is gone and this returns false, just as for a key
    // never seen; contains() tells these cases apart.
    bool closed(frontdesk::ConnectionKey key) const {
        std::lock_guard lock(mutex_);
        auto it = senders_.find(key);
        return it != senders_.end() && it->second.is_closed();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<frontdesk::ConnectionKey, frontdesk::ChunkSender> senders_;
};

// Passes each connection event on to the live view, then enters it into `announced` and, when
// `notes` is given, reports it there: once a test sees a connection, the live view's streaming
// thread takes it with its next frame.
asio::awaitable<void> pass_connection_events(orvale::Receiver<frontdesk::ConnectionEvent> events,
                                             orvale::Sender<frontdesk::ConnectionEvent> live_view,
                                             std::shared_ptr<AnnouncedConnections> announced,
                                             std::optional<orvale::Sender<ConnectionNote>> notes) {
    for (;;) {
        std::optional<frontdesk::ConnectionEvent> ev = co_await events.async_recv();
        if (!ev) break;
        // The note is built first, while the event is whole. The live view then gets a copy,
        // because apply() still reads the original.
        ConnectionNote note{std::holds_alternative<frontdesk::Connected>(ev->kind), ev->session_key,
                            ev->connection_key, ev->path};
        (void)live_view.try_send(frontdesk::ConnectionEvent(*ev));
        announced->apply(*ev);
        if (notes) (void)notes->try_send(std::move(note));
    }
}

}  // namespace

// Everything the two threads and the coroutines use. It lives on the heap, so the raw pointer the
// threads hold stays good when the unique_ptr moves into the Harness. Members are destroyed in
// reverse order, so the server and the live view go before the io_context they were built around.
struct Harness::State {
    HarnessOptions options;
    asio::io_context io;
    // Optional so that the destructor can drop the guard while the rest of the state still exists.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::shared_ptr<frontdesk::Store<orvale::ServerState>> store;
    std::optional<frontdesk::HttpServer> server;
    std::optional<LiveView> live_view;
    std::shared_ptr<AnnouncedConnections> announced = std::make_shared<AnnouncedConnections>();
    orvale::Sender<FirehoseFrame> frames_tx;
    // The mutex and the sender are shared with callback_loop by shared_ptr, since its coroutine
    // may outlive these members: io is declared earlier and so destroyed later.
    std::shared_ptr<std::mutex> ack_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<http_video_streaming::AcknowledgementSender> ack_tx;
    orvale::Receiver<frontdesk::CallbackWithSession> recorded_rx;
    orvale::Receiver<ConnectionNote> notes_rx;
    std::thread io_thread;
    std::thread firehose;
    mutable std::mutex error_mutex;
    // Written once, by the firehose thread when streaming returns; empty until then.
    std::optional<std::string> firehose_error;
    std::uint16_t port = 0;
    frontdesk::EmbeddedFileList empty_files{std::span<const frontdesk::EmbeddedFile>{}};
};

namespace {

// The service and its HTTP server, listening; the receiving ends of its new event streams and of
// its callbacks.
struct Service {
    orvale::Receiver<frontdesk::EventStreamConnection> new_connections;
    orvale::Receiver<frontdesk::CallbackWithSession> callbacks;
};

orvale::Result<Service, Error> start_service(Harness::State& st) {
    const HarnessOptions& o = st.options;
    auto [service, new_connections, callbacks] = orvale::create_page_service(
        o.files ? *o.files : st.empty_files, o.serve_path_prefix, o.jwt_secret, o.events_path);

    boost::system::error_code ec;
    auto address = asio::ip::make_address(o.host, ec);
    if (ec) return orvale::fail(Error::from_string("not a numeric address: " + o.host));
    auto server =
        frontdesk::HttpServer::bind(st.io, asio::ip::tcp::endpoint(address, o.port), std::move(service));
    if (!server) return orvale::fail(Error::from_string(server.error().to_text()));
    st.server.emplace(std::move(*server));
    // Read back from the socket rather than from the options: with port 0 the system picks a free
    // port, and url() must show that one.
    st.port = st.server->local_endpoint().port();
    st.server->start();
    return Service{std::move(new_connections), std::move(callbacks)};
}

// The live view with the connection events, which the harness also keeps and reports on the
// notes channel, and the callback task that hands it the acknowledgements.
void start_live_view(Harness::State& st, orvale::Receiver<frontdesk::ConnectionEvent> events,
                     orvale::Receiver<frontdesk::CallbackWithSession> callbacks) {
    const HarnessOptions& o = st.options;
    auto [notes_tx, notes_rx] = orvale::make_unbounded_channel<ConnectionNote>();
    st.notes_rx = std::move(notes_rx);
    std::optional<orvale::Sender<ConnectionNote>> notes;
    // When notes are not wanted, the only sender stays in this function and dies on return, so the
    // notes channel closes instead of leaving a reader waiting for notes that cannot come.
    if (o.record_connection_notes) notes = std::move(notes_tx);
    auto [view_events_tx, view_events_rx] = orvale::make_unbounded_channel<frontdesk::ConnectionEvent>();
    asio::co_spawn(
        st.io,
        pass_connection_events(std::move(events), std::move(view_events_tx), st.announced, std::move(notes)),
        asio::detached);
    auto [ack_tx, ack_rx] = http_video_streaming::make_acknowledgement_channel();
    // Must be in place before the firehose thread starts, as that thread dereferences live_view at
    // once.
    st.live_view.emplace(LiveView::create(std::move(ack_rx), std::move(view_events_rx),
                                          {o.events_path, o.named_only, o.encoder}));

    st.ack_tx = std::make_shared<http_video_streaming::AcknowledgementSender>(std::move(ack_tx));
    // Unlike the notes sender, this one always goes to the coroutine. With record_callbacks off
    // the channel therefore stays open but empty while callback_loop runs.
    auto [recorded_tx, recorded_rx] = orvale::make_unbounded_channel<frontdesk::CallbackWithSession>();
    st.recorded_rx = std::move(recorded_rx);
    asio::co_spawn(st.io,
                   callback_loop(std::move(callbacks), st.ack_mutex, st.ack_tx, std::move(recorded_tx),
                                 o.record_callbacks),
                   asio::detached);
}

}  // namespace

// Each step that can fail comes before the first thread is started. That order matters: destroying
// a State that holds a joinable std::thread would end the process.
orvale::Result<std::unique_ptr<Harness>, Error> Harness::start(HarnessOptions options,
                                                               orvale::ServerState initial) {
    auto st = std::make_unique<State>();
    st->options = std::move(options);
    st->store = std::make_shared<frontdesk::Store<orvale::ServerState>>(std::move(initial));
    auto service = start_service(*st);
    if (!service) return orvale::fail(std::move(service).error());
    auto events = frontdesk::start_state_broadcast(
        st->io, st->store, std::move(service->new_connections),
        [](const orvale::ServerState& s) { return orvale::serialize_server_state(s); });
    // The program's live view takes the connection events; the harness also keeps and reports
    // each of them.
    start_live_view(*st, std::move(events), std::move(service->callbacks));

    // The capacity bounds how many frames can wait for the streaming thread; when it is reached,
    // push_frame returns false.
    auto [frames_tx, frames_rx] = orvale::make_channel<FirehoseFrame>(st->options.frame_channel_capacity);
    st->frames_tx = std::move(frames_tx);
    State* raw = st.get();
    st->firehose = std::thread([raw, frames = std::move(frames_rx)]() mutable {
        // stream() blocks this thread for as long as streaming lasts, and its result is an Error
        // however it ends. A stored error may therefore also mean that the frame channel was
        // closed.
        http_video_streaming::Error e = raw->live_view->stream(std::move(frames));
        std::lock_guard lock(raw->error_mutex);
        raw->firehose_error = orvale::display_chain(e);
    });

    // The guard comes before run(), which would otherwise return as soon as the loop had no work
    // left. The coroutines spawned earlier begin to run only once this thread does.
    st->work.emplace(st->io.get_executor());
    st->io_thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<Harness>(new Harness(std::move(st)));
}

Harness::Harness(std::unique_ptr<State> state) : state_(std::move(state)) {}

Harness::~Harness() {
    // Ending the frame channel ends the streaming thread; then the loop can stop.
    state_->frames_tx.reset();
    // The thread uses the live view and the error mutex inside State, so it must be finished
    // before any member is destroyed.
    if (state_->firehose.joinable()) state_->firehose.join();
    state_->work.reset();
    // Dropping the guard is not enough by itself, since the server and the coroutines may still
    // have operations pending; stop() makes run() return regardless of them.
    state_->io.stop();
    if (state_->io_thread.joinable()) state_->io_thread.join();
}

std::uint16_t Harness::port() const { return state_->port; }

std::string Harness::url() const {
    const std::string& h = state_->options.host;
    const bool v6 = h.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + h + "]" : h) + ":" + std::to_string(state_->port) + "/";
}

void Harness::modify_state(const std::function<void(orvale::ServerState&)>& edit) {
    state_->store->modify(edit);
}

orvale::ServerState Harness::state() const {
    // Copies the state inside the store's read, so the caller gets a consistent snapshot that
    // later edits do not touch.
    return state_->store->read([](const orvale::ServerState& s) { return s.clone(); });
}

// Does not wait: a frame that finds the channel full is dropped and the result is false. It is
// also false once the sender has been reset.
bool Harness::push_frame(FirehoseFrame frame) {
    return state_->frames_tx.valid() && static_cast<bool>(state_->frames_tx.try_send(std::move(frame)));
}

// Uses send where push_frame uses try_send, so a full channel holds the caller back instead of
// costing the frame.
bool Harness::push_frame_wait(FirehoseFrame frame) {
    return state_->frames_tx.valid() && static_cast<bool>(state_->frames_tx.send(std::move(frame)));
}

orvale::Receiver<frontdesk::CallbackWithSession>& Harness::callbacks() { return state_->recorded_rx; }
orvale::Receiver<ConnectionNote>& Harness::connection_notes() { return state_->notes_rx; }

std::size_t Harness::connection_count() const { return state_->announced->size(); }

bool Harness::has_connection(frontdesk::ConnectionKey key) const { return state_->announced->contains(key); }

bool Harness::connection_closed(frontdesk::ConnectionKey key) const { return state_->announced->closed(key); }

void Harness::close_acknowledgements() {
    std::lock_guard lock(*state_->ack_mutex);
    // Resets the sender in place and leaves the shared pointer alone. callback_loop holds the same
    // object, finds it no longer valid, and goes on recording callbacks without acknowledging
    // them.
    state_->ack_tx->reset();
}

std::optional<std::string> Harness::firehose_error() const {
    std::lock_guard lock(state_->error_mutex);
    return state_->firehose_error;
}

orvale::ServerState default_server_state(std::uint32_t width, std::uint32_t height) {
    orvale::ServerState s;
    s.format_str = orvale::kDefaultFmfFilenameTemplate;
    s.camera_name = "Harness-Camera";
    s.gain_auto = grabline::AutoMode::Off;
    // The numbers are the current value followed by the two ends of its range: here 0 within 0 to
    // 24, and below 10000 within 10 to 100000.
    s.gain = orvale::RangedValue{"gain", "dB", 0.0, 0.0, 24.0};
    s.exposure_auto = grabline::AutoMode::Off;
    s.exposure_time = orvale::RangedValue{"exposure time", "\u03bcsec", 10000.0, 10.0, 100000.0};
    s.trigger_mode = grabline::TriggerMode::Off;
    s.trigger_selector = grabline::TriggerSelector::FrameStart;
    s.image_width = width;
    s.image_height = height;
    s.last_set_exp_config.buf = "---\nvalid_region: Everything";
    // The same text as the last set configuration, so that the state starts with the two in
    // agreement.
    s.actual_exp_config_yaml = s.last_set_exp_config.buf;
    return s;
}

}  // namespace frontdesk_harness
