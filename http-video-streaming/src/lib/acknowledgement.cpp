#include "http_video_streaming/acknowledgement.h"

#include "acknowledgement_keys.h"
#include "streaming_log.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "orvale/peer_log.h"

namespace http_video_streaming {

namespace {

// Waiting acknowledgements at most when no open keys limit them.
constexpr std::size_t kMaxWaiting = 4096;

}  // namespace

std::optional<std::string> acknowledgement_refusal(const frontdesk::WireCallbackData& callback) {
    if (callback.name != kAcknowledgementCallback) return std::nullopt;
    const nlohmann::json& args = callback.args;
    const nlohmann::json* name = nullptr;
    if (args.is_object()) {
        if (auto it = args.find("name"); it != args.end()) name = &*it;
    } else if (args.is_array() && args.size() == 4) {
        name = &args[3];
    }
    if (!name || !name->is_string()) return std::nullopt;
    const std::size_t size = name->get_ref<const std::string&>().size();
    if (size <= kMaxFrameNameBytes) return std::nullopt;
    return "frame name of " + std::to_string(size) + " bytes, longer than " +
           std::to_string(kMaxFrameNameBytes);
}

namespace detail {

struct AcknowledgementState {
    std::mutex mu;
    std::unordered_map<frontdesk::ConnectionKey, FirehoseCallback> waiting;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // The keys of the connections in the streaming loop's list, once accept_only_open_keys has
    // been called. The list itself, with each page's sender and pacing, belongs to the
    // streaming thread alone; this copy of its keys must exist because the callback task on
    // the event loop refuses a made-up key at once, without waiting for that thread, and it
    // is written only by the streaming thread, as its list changes.
    std::optional<std::unordered_set<frontdesk::ConnectionKey>> open_keys;
    // Acknowledgements for connections the streaming loop does not know, counted by peer: a
    // page may send them as fast as it likes.
    orvale::RefusalLog unknown_keys{streaming_log()};
};

// The way into a receiver's state for the streaming loop, which the public face does not offer.
struct AcknowledgementAccess {
    static const std::shared_ptr<AcknowledgementState>& state(const AcknowledgementReceiver& receiver) {
        return receiver.state_;
    }
};

namespace {

// Runs `change` on the receiver's open keys under the channel's lock; nothing for a receiver
// without a channel.
template <class Change>
void change_open_keys(const AcknowledgementReceiver& receiver, Change change) {
    const auto& state = AcknowledgementAccess::state(receiver);
    if (!state) return;
    std::lock_guard lk(state->mu);
    change(state->open_keys);
}

}  // namespace

void accept_only_open_keys(AcknowledgementReceiver& receiver) {
    change_open_keys(receiver, [](auto& keys) {
        if (!keys) keys.emplace();
    });
}

void open_key(AcknowledgementReceiver& receiver, frontdesk::ConnectionKey key) {
    change_open_keys(receiver, [key](auto& keys) {
        if (keys) keys->insert(key);
    });
}

void close_key(AcknowledgementReceiver& receiver, frontdesk::ConnectionKey key) {
    change_open_keys(receiver, [key](auto& keys) {
        if (keys) keys->erase(key);
    });
}

}  // namespace detail

AcknowledgementSender::AcknowledgementSender(std::shared_ptr<detail::AcknowledgementState> state)
    : state_(std::move(state)) {
    std::lock_guard lk(state_->mu);
    ++state_->senders;
}

AcknowledgementSender::AcknowledgementSender(const AcknowledgementSender& o) : state_(o.state_) {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    ++state_->senders;
}

AcknowledgementSender& AcknowledgementSender::operator=(AcknowledgementSender o) noexcept {
    reset();
    state_ = std::move(o.state_);
    return *this;
}

AcknowledgementSender::~AcknowledgementSender() { reset(); }

void AcknowledgementSender::reset() {
    if (!state_) return;
    {
        std::lock_guard lk(state_->mu);
        --state_->senders;
    }
    state_.reset();
}

orvale::Result<void, orvale::TrySendError<FirehoseCallback>> AcknowledgementSender::try_send(
    FirehoseCallback ack, std::string_view peer) {
    if (!state_)
        return orvale::fail(
            orvale::TrySendError<FirehoseCallback>{orvale::TrySendErrorKind::Closed, std::move(ack)});
    std::lock_guard lk(state_->mu);
    if (!state_->receiver_alive)
        return orvale::fail(
            orvale::TrySendError<FirehoseCallback>{orvale::TrySendErrorKind::Closed, std::move(ack)});
    const bool limited = state_->open_keys.has_value();
    if (limited && !state_->open_keys->contains(ack.inner.ck)) {
        detail::refuse_unknown_key(state_->unknown_keys, peer);
        return {};
    }
    auto it = state_->waiting.find(ack.inner.ck);
    if (it != state_->waiting.end()) {
        it->second = std::move(ack);
    } else if (state_->waiting.size() < kMaxWaiting || limited) {
        state_->waiting.emplace(ack.inner.ck, std::move(ack));
    } else {
        SPDLOG_LOGGER_DEBUG(detail::streaming_log(), "{} acknowledgements wait already; dropped one",
                            kMaxWaiting);
    }
    return {};
}

orvale::Result<bool, orvale::JsonReadError> AcknowledgementSender::acknowledge(const nlohmann::json& args,
                                                                               std::string_view peer) {
    auto inner = decode_firehose_callback_inner(args);
    if (!inner) return orvale::fail(std::move(inner).error());
    return static_cast<bool>(
        try_send(FirehoseCallback{grabline::DateTime::now_utc(), std::move(*inner)}, peer));
}

AcknowledgementReceiver::AcknowledgementReceiver(std::shared_ptr<detail::AcknowledgementState> state)
    : state_(std::move(state)) {}

AcknowledgementReceiver& AcknowledgementReceiver::operator=(AcknowledgementReceiver&& o) noexcept {
    if (this != &o) {
        reset();
        state_ = std::move(o.state_);
    }
    return *this;
}

AcknowledgementReceiver::~AcknowledgementReceiver() { reset(); }

void AcknowledgementReceiver::reset() {
    if (!state_) return;
    std::unordered_map<frontdesk::ConnectionKey, FirehoseCallback> dropped;
    {
        std::lock_guard lk(state_->mu);
        state_->receiver_alive = false;
        dropped.swap(state_->waiting);
    }
    state_.reset();
}

orvale::Result<FirehoseCallback, orvale::TryRecvError> AcknowledgementReceiver::try_recv() {
    if (!state_) return orvale::fail(orvale::TryRecvError::Closed);
    std::lock_guard lk(state_->mu);
    if (state_->waiting.empty())
        return orvale::fail(state_->senders == 0 ? orvale::TryRecvError::Closed
                                                 : orvale::TryRecvError::Empty);
    auto node = state_->waiting.extract(state_->waiting.begin());
    return std::move(node.mapped());
}

std::pair<AcknowledgementSender, AcknowledgementReceiver> make_acknowledgement_channel() {
    auto state = std::make_shared<detail::AcknowledgementState>();
    return {AcknowledgementSender(state), AcknowledgementReceiver(state)};
}

}  // namespace http_video_streaming
