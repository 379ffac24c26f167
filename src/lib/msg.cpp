// GCC 12 reports the failure value of a send (a variant holding a frame) as maybe used
// uninitialised where the Result that carries it is built; it is always initialised there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "orvale_app/msg.h"

namespace orvale {

std::pair<MsgSender, MsgReceiver> make_msg_channel(std::size_t frame_limit) {
    auto counters = std::make_shared<detail::MsgCounters>();
    counters->frame_limit = frame_limit;
    auto [tx, rx] = make_unbounded_channel<msg::Msg>();
    return {MsgSender(std::move(tx), counters), MsgReceiver(std::move(rx), counters)};
}

Result<void, TrySendError<grabline::Frame>> MsgSender::try_send_frame(grabline::Frame frame) {
    // Reserve a place among the waiting frames first, so that two senders cannot both take the
    // last one.
    std::size_t waiting = counters_->frames_waiting.load(std::memory_order_relaxed);
    do {
        if (waiting >= counters_->frame_limit)
            return fail(TrySendError<grabline::Frame>{TrySendErrorKind::Full, std::move(frame)});
    } while (
        !counters_->frames_waiting.compare_exchange_weak(waiting, waiting + 1, std::memory_order_relaxed));
    // The channel underneath is unbounded: this fails only when the receiver is gone.
    auto r = tx_.try_send(msg::Msg(msg::NewFrame{std::move(frame)}));
    if (!r) {
        counters_->frames_waiting.fetch_sub(1, std::memory_order_relaxed);
        auto& m = std::get<msg::NewFrame>(r.error().value);
        return fail(TrySendError<grabline::Frame>{TrySendErrorKind::Closed, std::move(m.frame)});
    }
    return {};
}

Result<void, TrySendError<msg::Msg>> MsgSender::post(msg::Msg message) {
    if (auto* f = std::get_if<msg::NewFrame>(&message)) {
        auto r = try_send_frame(std::move(f->frame));
        if (r) return {};
        auto e = std::move(r).error();
        return fail(TrySendError<msg::Msg>{e.kind, msg::Msg(msg::NewFrame{std::move(e.value)})});
    }
    // The channel itself is unbounded: this fails only when the receiver is gone.
    return tx_.try_send(std::move(message));
}

std::optional<msg::Msg> MsgReceiver::recv() {
    std::optional<msg::Msg> m = rx_.recv();
    if (m && std::holds_alternative<msg::NewFrame>(*m))
        counters_->frames_waiting.fetch_sub(1, std::memory_order_relaxed);
    return m;
}

}  // namespace orvale
