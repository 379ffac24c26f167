// The browser-interface back end assembled as the program assembles it, with a state and frames
// that a test drives instead of a camera: the frontdesk HTTP service and server, the state
// broadcast, the live view fed by the connection events, a callback task that records every
// callback and forwards frame acknowledgements, and the video-streaming thread. The harness
// keeps the connections that the events announce, for the tests' questions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "frontdesk/embedded.h"
#include "frontdesk/error.h"
#include "frontdesk/highlevel.h"
#include "frontdesk/types.h"
#include "http_video_streaming/frame.h"
#include "http_video_streaming/jpeg_encoder.h"
#include "orvale/channel.h"
#include "orvale/result.h"
#include "orvale_app/page_service.h"
#include "orvale_app/server_state.h"
#include "synthetic_data/frames.h"

namespace frontdesk_harness {

// The harness's errors are texts, in frontdesk's error type.
using Error = frontdesk::Error;

struct HarnessOptions {
    std::string host = "127.0.0.1";  // numeric address to bind
    std::uint16_t port = 0;          // 0: a free port
    std::string jwt_secret = "frontdesk-harness-secret";
    std::string events_path = std::string(orvale::kEventsPath);
    bool named_only = false;
    // The embedded frontend; none serves an empty table.
    const frontdesk::EmbeddedFileMap* files = nullptr;
    std::string_view serve_path_prefix = "build/";
    std::size_t frame_channel_capacity = 500;
    // The streaming thread's JPEG encoder; empty: convert_image::frame_to_jpeg.
    http_video_streaming::JpegEncoder encoder;
    // Whether callbacks are kept for callbacks(); a benchmark that never reads them says no.
    bool record_callbacks = true;
    // Whether connection events are kept for connection_notes(); likewise.
    bool record_connection_notes = true;
};

// What one connection event said, for tests and the control stream.
struct ConnectionNote {
    bool connected = false;
    frontdesk::SessionKey session_key;
    frontdesk::ConnectionKey connection_key = 0;
    std::string path;
};

class Harness {
public:
    // Binds, starts the event-loop thread and the streaming thread.
    static orvale::Result<std::unique_ptr<Harness>, Error> start(HarnessOptions options,
                                                                 orvale::ServerState initial);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    std::uint16_t port() const;
    // "http://<host>:<port>/".
    std::string url() const;

    // One edit of the shared state under its mutex; a real change is broadcast.
    void modify_state(const std::function<void(orvale::ServerState&)>& edit);
    orvale::ServerState state() const;

    // Offers a frame to the streaming thread without waiting, as the frame thread does;
    // false when the frame channel is full.
    bool push_frame(http_video_streaming::FirehoseFrame frame);
    // Offers a frame, waiting for room.
    bool push_frame_wait(http_video_streaming::FirehoseFrame frame);

    // Every callback the service accepted (when recorded), in order.
    orvale::Receiver<frontdesk::CallbackWithSession>& callbacks();
    // Every connection event, in order (when recorded).
    orvale::Receiver<ConnectionNote>& connection_notes();
    // The connections that the connection events have announced and not yet ended, all of
    // which the live view's streaming thread takes with its next frame.
    std::size_t connection_count() const;
    bool has_connection(frontdesk::ConnectionKey key) const;
    // Whether the page of such a connection has closed its event stream.
    bool connection_closed(frontdesk::ConnectionKey key) const;

    // Ends the acknowledgement channel, as when the callback task ends.
    void close_acknowledgements();
    // The streaming thread's error text once it has ended.
    std::optional<std::string> firehose_error() const;

    struct State;

private:
    explicit Harness(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A state as the program builds it at start for a camera of this size.
orvale::ServerState default_server_state(std::uint32_t width, std::uint32_t height);

// A MONO8 frame with a smooth pattern that moves with the frame number.
using synthetic_data::synthetic_mono8_frame;

}  // namespace frontdesk_harness
