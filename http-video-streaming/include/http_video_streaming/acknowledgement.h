// A page's acknowledgement of a frame event, which lets the page be sent its next frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "frontdesk/types.h"
#include "grabline/frame.h"
#include "orvale/channel.h"
#include "orvale/json_read_error.h"
#include "orvale/result.h"

namespace http_video_streaming {

// The name of the callback in which a page acknowledges a frame event.
inline constexpr std::string_view kAcknowledgementCallback = "firehose_callback";

// What the page sends: an echo of that event's "ck", "fno", "ts" and "name".
struct FirehoseCallbackInner {
    std::uint64_t ck = 0;
    std::uint64_t fno = 0;
    grabline::DateTime ts;  // UTC
    std::optional<std::string> name;
    friend bool operator==(const FirehoseCallbackInner&, const FirehoseCallbackInner&) = default;
};

// One acknowledgement as the callback handler passes it on: when it arrived (UTC), and what the
// page sent.
struct FirehoseCallback {
    grabline::DateTime arrived;
    FirehoseCallbackInner inner;
};

// The longest frame name an acknowledgement may echo. Frame names are camera names, far
// shorter; an acknowledgement with a longer one is refused, since it would wait in memory until
// the next frame.
inline constexpr std::size_t kMaxFrameNameBytes = 256;

// An RFC 3339 date-time with "Z" or a numeric offset, as a UTC instant; none when malformed.
std::optional<grabline::DateTime> parse_rfc3339(std::string_view text);

// What a page sent as the arguments of "firehose_callback": {"ck","fno","ts","name"} (other
// members ignored, "name" may be missing or null) or an array of exactly the four values in that
// order. "ck" and "fno" are whole numbers from 0 to 2^64-1; "ts" is RFC 3339 text; "name" holds
// at most kMaxFrameNameBytes. The error's message says what was wrong.
orvale::Result<FirehoseCallbackInner, orvale::JsonReadError> decode_firehose_callback_inner(
    const nlohmann::json& args);

// Why a decoded callback is refused before it reaches any listener: a "firehose_callback"
// whose "name" (object member, or fourth array element) is a text longer than
// kMaxFrameNameBytes. None for every other callback.
std::optional<std::string> acknowledgement_refusal(const frontdesk::WireCallbackData& callback);

namespace detail {
struct AcknowledgementState;
struct AcknowledgementAccess;
}  // namespace detail
class AcknowledgementReceiver;

// The sending end of the acknowledgement channel, held by the callback handler. Acknowledgements
// wait only until the streaming thread takes them at its next frame, and of each connection
// only the newest waits: a page acknowledges one frame at a time, so an older one says nothing
// more. Sending never waits. Copies feed the same channel.
class AcknowledgementSender {
public:
    AcknowledgementSender() = default;
    AcknowledgementSender(const AcknowledgementSender& o);
    AcknowledgementSender(AcknowledgementSender&& o) noexcept = default;
    AcknowledgementSender& operator=(AcknowledgementSender o) noexcept;
    ~AcknowledgementSender();

    bool valid() const { return state_ != nullptr; }
    void reset();

    // Leaves `ack` for the streaming thread in place of one of the same connection that still
    // waits. An acknowledgement for a connection that the live view holding the receiving end
    // (when one does) does not know is dropped here, as the streaming thread would; its warn
    // record is written for the first few of each `peer` (the page's address, empty when
    // unknown) and the rest counted and summarised, as other refusals are. Fails only when the
    // receiving end is gone.
    orvale::Result<void, orvale::TrySendError<FirehoseCallback>> try_send(FirehoseCallback ack,
                                                                          std::string_view peer = {});

    // The arguments of a "firehose_callback", decoded by decode_firehose_callback_inner, stamped
    // with the time of arrival (UTC) and handed on by try_send from `peer`. Fails with the
    // decoding error, handing nothing on; otherwise says whether the receiving end took it
    // (false once it is gone). Never waits.
    orvale::Result<bool, orvale::JsonReadError> acknowledge(const nlohmann::json& args,
                                                            std::string_view peer);

private:
    friend std::pair<AcknowledgementSender, AcknowledgementReceiver> make_acknowledgement_channel();
    explicit AcknowledgementSender(std::shared_ptr<detail::AcknowledgementState> state);
    std::shared_ptr<detail::AcknowledgementState> state_;
};

// The receiving end, held by the streaming thread.
class AcknowledgementReceiver {
public:
    AcknowledgementReceiver() = default;
    AcknowledgementReceiver(AcknowledgementReceiver&& o) noexcept = default;
    AcknowledgementReceiver& operator=(AcknowledgementReceiver&& o) noexcept;
    AcknowledgementReceiver(const AcknowledgementReceiver&) = delete;
    AcknowledgementReceiver& operator=(const AcknowledgementReceiver&) = delete;
    ~AcknowledgementReceiver();

    bool valid() const { return state_ != nullptr; }
    void reset();

    // A waiting acknowledgement, never blocking; Closed once every sender is gone and none
    // waits.
    orvale::Result<FirehoseCallback, orvale::TryRecvError> try_recv();

private:
    friend std::pair<AcknowledgementSender, AcknowledgementReceiver> make_acknowledgement_channel();
    friend struct detail::AcknowledgementAccess;
    explicit AcknowledgementReceiver(std::shared_ptr<detail::AcknowledgementState> state);
    std::shared_ptr<detail::AcknowledgementState> state_;
};

std::pair<AcknowledgementSender, AcknowledgementReceiver> make_acknowledgement_channel();

}  // namespace http_video_streaming
