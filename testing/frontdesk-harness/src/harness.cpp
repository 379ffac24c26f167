#include "frontdesk_harness/harness.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "frontdesk/server.h"
#include "frontdesk/service.h"
#include "orvale/asio.h"
#include "orvale/log.h"
#include "orvale_app/callbacks.h"
#include "orvale_app/connections.h"

namespace frontdesk_harness {

namespace asio = orvale::asio;
using http_video_streaming::ConnectionTable;
using http_video_streaming::FirehoseCallback;
using http_video_streaming::FirehoseFrame;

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
        if (cb->callback.name == "firehose_callback") {
            std::lock_guard lock(*ack_mutex);
            if (ack_tx->valid()) (void)orvale::forward_acknowledgement(*ack_tx, cb->callback.args);
        }
        if (record) (void)recorded.try_send(std::move(*cb));
    }
}

}  // namespace

struct Harness::State {
    HarnessOptions options;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::shared_ptr<frontdesk::Store<orvale::ServerState>> store;
    std::optional<frontdesk::HttpServer> server;
    std::shared_ptr<ConnectionTable> table = std::make_shared<ConnectionTable>();
    orvale::Sender<FirehoseFrame> frames_tx;
    std::shared_ptr<std::mutex> ack_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<http_video_streaming::AcknowledgementSender> ack_tx;
    orvale::Receiver<frontdesk::CallbackWithSession> recorded_rx;
    orvale::Receiver<ConnectionNote> notes_rx;
    std::thread io_thread;
    std::thread firehose;
    mutable std::mutex error_mutex;
    std::optional<std::string> firehose_error;
    std::uint16_t port = 0;
    frontdesk::EmbeddedFileList empty_files{std::span<const frontdesk::EmbeddedFile>{}};
};

orvale::Result<std::unique_ptr<Harness>, Error> Harness::start(HarnessOptions options,
                                                               orvale::ServerState initial) {
    auto st = std::make_unique<State>();
    st->options = std::move(options);
    const HarnessOptions& o = st->options;
    st->store = std::make_shared<frontdesk::Store<orvale::ServerState>>(std::move(initial));

    frontdesk::FrontdeskConfig config;
    config.serve_path_prefix = o.serve_path_prefix;
    config.embedded_files = o.files ? o.files : &st->empty_files;
    config.channel_capacity = 10;
    // An acknowledgement echoing a frame name no camera has would only hold memory.
    config.refuse_callback = http_video_streaming::acknowledgement_refusal;
    config.cookie_name = o.cookie_name;
    auto [service, new_connections] =
        frontdesk::FrontdeskService::create(config, o.jwt_secret, 10, o.events_path);
    auto callbacks = service.add_callback_listener(10);

    boost::system::error_code ec;
    auto address = asio::ip::make_address(o.host, ec);
    if (ec) return orvale::fail(Error::from_string("not a numeric address: " + o.host));
    auto server =
        frontdesk::HttpServer::bind(st->io, asio::ip::tcp::endpoint(address, o.port), std::move(service));
    if (!server) return orvale::fail(Error::from_string(server.error().to_text()));
    st->server.emplace(std::move(*server));
    st->port = st->server->local_endpoint().port();
    st->server->start();

    auto events = frontdesk::start_state_broadcast(
        st->io, st->store, std::move(new_connections),
        [](const orvale::ServerState& s) { return orvale::serialize_server_state(s); });

    auto [notes_tx, notes_rx] = orvale::make_unbounded_channel<ConnectionNote>();
    st->notes_rx = std::move(notes_rx);
    // The program's own connection-event task keeps the table; the harness also reports each event.
    auto observe = [notes_tx = std::make_shared<orvale::Sender<ConnectionNote>>(std::move(notes_tx))](
                       const frontdesk::ConnectionEvent& ev) {
        (void)notes_tx->try_send(ConnectionNote{std::holds_alternative<frontdesk::Connected>(ev.kind),
                                                ev.session_key, ev.connection_key, ev.path});
    };
    asio::co_spawn(st->io, orvale::watch_connection_events(std::move(events), st->table, std::move(observe)),
                   asio::detached);

    auto [ack_tx, ack_rx] = http_video_streaming::make_acknowledgement_channel();
    ack_rx.accept_only_from(st->table);
    st->ack_tx = std::make_shared<http_video_streaming::AcknowledgementSender>(std::move(ack_tx));
    auto [recorded_tx, recorded_rx] = orvale::make_unbounded_channel<frontdesk::CallbackWithSession>();
    st->recorded_rx = std::move(recorded_rx);
    asio::co_spawn(st->io,
                   callback_loop(std::move(callbacks), st->ack_mutex, st->ack_tx, std::move(recorded_tx),
                                 o.record_callbacks),
                   asio::detached);

    auto [frames_tx, frames_rx] = orvale::make_channel<FirehoseFrame>(o.frame_channel_capacity);
    st->frames_tx = std::move(frames_tx);
    State* raw = st.get();
    st->firehose = std::thread([raw, frames = std::move(frames_rx), acks = std::move(ack_rx)]() mutable {
        http_video_streaming::Error e =
            raw->options.encoder
                ? http_video_streaming::firehose_thread(raw->table, std::move(frames), std::move(acks),
                                                        raw->options.named_only, raw->options.events_path,
                                                        raw->options.encoder)
                : http_video_streaming::firehose_thread(raw->table, std::move(frames), std::move(acks),
                                                        raw->options.named_only, raw->options.events_path);
        std::lock_guard lock(raw->error_mutex);
        raw->firehose_error = orvale::display_chain(e);
    });

    st->work.emplace(st->io.get_executor());
    st->io_thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<Harness>(new Harness(std::move(st)));
}

Harness::Harness(std::unique_ptr<State> state) : state_(std::move(state)) {}

Harness::~Harness() {
    // Ending the frame channel ends the streaming thread; then the loop can stop.
    state_->frames_tx.reset();
    if (state_->firehose.joinable()) state_->firehose.join();
    state_->work.reset();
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
    return state_->store->read([](const orvale::ServerState& s) { return s.clone(); });
}

bool Harness::push_frame(FirehoseFrame frame) {
    return state_->frames_tx.valid() && static_cast<bool>(state_->frames_tx.try_send(std::move(frame)));
}

bool Harness::push_frame_wait(FirehoseFrame frame) {
    return state_->frames_tx.valid() && static_cast<bool>(state_->frames_tx.send(std::move(frame)));
}

orvale::Receiver<frontdesk::CallbackWithSession>& Harness::callbacks() { return state_->recorded_rx; }
orvale::Receiver<ConnectionNote>& Harness::connection_notes() { return state_->notes_rx; }

std::size_t Harness::connection_count() const {
    std::lock_guard lock(state_->table->mutex);
    return state_->table->entries.size();
}

bool Harness::has_connection(frontdesk::ConnectionKey key) const {
    std::lock_guard lock(state_->table->mutex);
    return state_->table->entries.contains(key);
}

bool Harness::connection_closed(frontdesk::ConnectionKey key) const {
    std::lock_guard lock(state_->table->mutex);
    auto it = state_->table->entries.find(key);
    return it != state_->table->entries.end() && it->second.chunk_sender.is_closed();
}

void Harness::close_acknowledgements() {
    std::lock_guard lock(*state_->ack_mutex);
    state_->ack_tx->reset();
}

std::optional<std::string> Harness::firehose_error() const {
    std::lock_guard lock(state_->error_mutex);
    return state_->firehose_error;
}

orvale::ServerState default_server_state(std::uint32_t width, std::uint32_t height) {
    orvale::ServerState s;
    s.format_str = "movie%Y%m%d_%H%M%S.fmf";
    s.camera_name = "Harness-Camera";
    s.gain_auto = grabline::AutoMode::Off;
    s.gain = orvale::RangedValue{"gain", "dB", 0.0, 0.0, 24.0};
    s.exposure_auto = grabline::AutoMode::Off;
    s.exposure_time = orvale::RangedValue{"exposure time", "\u03bcsec", 10000.0, 10.0, 100000.0};
    s.trigger_mode = grabline::TriggerMode::Off;
    s.trigger_selector = grabline::TriggerSelector::FrameStart;
    s.image_width = width;
    s.image_height = height;
    s.last_set_exp_config.buf = "---\nvalid_region: Everything";
    s.actual_exp_config_yaml = s.last_set_exp_config.buf;
    return s;
}

}  // namespace frontdesk_harness
