// The messages into the frame-processing thread and the channel that carries them.
//
// The channel keeps one order for every message, but only camera frames are limited: at most
// kMsgFrameLimit NewFrame messages wait, and a frame that finds that many waiting is refused at
// once. Every other message (the store, camera commands, the background reset) is always
// accepted and never waits, so a sender of those can never wait on the frame thread while the
// frame thread waits on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "frontdesk/highlevel.h"
#include "grabline/frame.h"
#include "image_tracker/cam_arg.h"
#include "image_tracker/tracking_config.h"
#include "orvale/channel.h"
#include "orvale/result.h"
#include "orvale_app/server_state.h"

namespace orvale {

// The shared state behind its mutex, with its change listeners.
using SharedStore = std::shared_ptr<frontdesk::Store<ServerState>>;

namespace msg {
// Open a new FMF file; the frame rate is carried, every frame is recorded.
struct StartFMF {
    std::string filename;
    FrameRate recording_framerate = FrameRate::Maximum;
    // The state's recording_switches after the command that sent this start.
    std::uint64_t switch_number = 0;
};
// Close the FMF file, if one is open.
struct StopFMF {};
struct NewFrame {
    grabline::Frame frame;
};
struct SetIsSavingTracking {
    bool value = false;
    // The state's csv_switches after the command that sent this change.
    std::uint64_t switch_number = 0;
};
struct SetExpConfig {
    image_tracker::TrackingConfig config;
};
// The shared state; the first message the thread receives.
struct Store {
    SharedStore store;
};
struct ClearBackground {};
}  // namespace msg

namespace msg {
// One message; the variant index is its number (0 StartFMF ... 6 ClearBackground). It lives in
// this namespace because orvale::Msg is the error kind of free text.
using Msg =
    std::variant<StartFMF, StopFMF, NewFrame, SetIsSavingTracking, SetExpConfig, Store, ClearBackground>;
}  // namespace msg

// At most this many NewFrame messages wait for the frame-processing thread.
inline constexpr std::size_t kMsgFrameLimit = 500;

namespace detail {
struct MsgCounters {
    std::size_t frame_limit = kMsgFrameLimit;
    std::atomic<std::size_t> frames_waiting{0};
};
}  // namespace detail

class MsgReceiver;

// A sending end of the Msg channel; copies share the channel.
class MsgSender {
public:
    MsgSender() = default;

    // Puts a frame without waiting: fails with Full when kMsgFrameLimit frames wait, with Closed
    // when the frame thread is gone; the frame is handed back.
    Result<void, TrySendError<grabline::Frame>> try_send_frame(grabline::Frame frame);

    // Puts any other message; it never waits and fails only when the frame thread is gone.
    // (A NewFrame given here obeys the frame limit as try_send_frame does.)
    Result<void, TrySendError<msg::Msg>> post(msg::Msg message);

    bool valid() const { return tx_.valid(); }
    void reset() {
        tx_.reset();
        counters_.reset();
    }

private:
    friend std::pair<MsgSender, MsgReceiver> make_msg_channel(std::size_t frame_limit);
    MsgSender(Sender<msg::Msg> tx, std::shared_ptr<detail::MsgCounters> c)
        : tx_(std::move(tx)), counters_(std::move(c)) {}
    Sender<msg::Msg> tx_;
    std::shared_ptr<detail::MsgCounters> counters_;
};

// The receiving end, held by the frame-processing thread.
class MsgReceiver {
public:
    MsgReceiver() = default;
    // Blocks until a message arrives; none once every sender is gone and nothing waits.
    std::optional<msg::Msg> recv();
    // Messages waiting now, and frames among them.
    std::size_t size() const { return rx_.size(); }
    std::size_t frames_waiting() const { return counters_->frames_waiting.load(std::memory_order_relaxed); }

private:
    friend std::pair<MsgSender, MsgReceiver> make_msg_channel(std::size_t frame_limit);
    MsgReceiver(Receiver<msg::Msg> rx, std::shared_ptr<detail::MsgCounters> c)
        : rx_(std::move(rx)), counters_(std::move(c)) {}
    Receiver<msg::Msg> rx_;
    std::shared_ptr<detail::MsgCounters> counters_;
};

std::pair<MsgSender, MsgReceiver> make_msg_channel(std::size_t frame_limit = kMsgFrameLimit);

}  // namespace orvale
