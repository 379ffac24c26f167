// Pages for the streaming loop's tests: event streams made as frontdesk's server makes them, and
// the connection events that announce them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "frontdesk/broadcast.h"
#include "lowlevel/stream.h"

namespace http_video_streaming::testing {

// One page's event stream: the test keeps its receiving end; its sender goes to the live view
// in the Connected event, and no copy stays here.
struct Page {
    frontdesk::ConnectionKey key = 0;
    std::string path;
    std::shared_ptr<frontdesk::detail::StreamBody> body;
    std::optional<frontdesk::ChunkSender> sender;

    Page(frontdesk::ConnectionKey k, std::string p) : key(k), path(std::move(p)) {
        auto [s, b] = frontdesk::detail::StreamBody::create(8);
        sender.emplace(std::move(s));
        body = std::move(b);
    }

    // Connected, handing over the page's sender.
    frontdesk::ConnectionEvent connected() {
        frontdesk::ConnectionEvent ev{frontdesk::Connected{std::move(*sender)}, {}, key, path};
        sender.reset();
        return ev;
    }
    frontdesk::ConnectionEvent disconnected() const {
        return frontdesk::ConnectionEvent{frontdesk::Disconnected{}, {}, key, path};
    }

    // The text of the next event the page is sent, waiting up to `timeout`; none when nothing
    // came or the stream has ended.
    std::optional<std::string> next_event(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto chunk = body->rx.recv_for(timeout);
        if (!chunk) return std::nullopt;
        return chunk->to_string();
    }
};

// A connection event of a page whose sender has no stream behind it.
inline frontdesk::ConnectionEvent connected_without_stream(frontdesk::ConnectionKey key, std::string path) {
    return frontdesk::ConnectionEvent{frontdesk::Connected{}, {}, key, std::move(path)};
}

}  // namespace http_video_streaming::testing
