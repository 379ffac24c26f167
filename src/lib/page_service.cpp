#include "orvale_app/page_service.h"

#include <cstddef>
#include <utility>

#include "http_video_streaming/acknowledgement.h"

namespace orvale {

namespace {

// The name of the session cookie.
constexpr std::string_view kSessionCookie = "orvale-client";
// The chunks that each page's event stream buffers: state events and at most one frame event
// (acknowledgements pace the frames). A page that stops reading fills it and is then passed over
// or dropped, never waited for.
constexpr std::size_t kEventStreamCapacity = 10;
// Accepted event-stream requests waiting for the state broadcast to take them.
constexpr std::size_t kNewConnectionCapacity = 10;
// Browser callbacks waiting for the callback task.
constexpr std::size_t kCallbackCapacity = 10;

}  // namespace

PageService create_page_service(const frontdesk::EmbeddedFileMap& files, std::string_view serve_path_prefix,
                                std::string_view jwt_secret, std::string events_path) {
    frontdesk::FrontdeskConfig config;
    config.serve_path_prefix = serve_path_prefix;
    config.embedded_files = &files;
    config.channel_capacity = kEventStreamCapacity;
    // An acknowledgement echoing a frame name no camera has would only hold memory.
    config.refuse_callback = http_video_streaming::acknowledgement_refusal;
    config.cookie_name = std::string(kSessionCookie);
    auto [service, new_connections] = frontdesk::FrontdeskService::create(
        std::move(config), jwt_secret, kNewConnectionCapacity, std::move(events_path));
    // Copies of the service share its listeners, so one registered here hears every page.
    auto callbacks = service.add_callback_listener(kCallbackCapacity);
    return PageService{std::move(service), std::move(new_connections), std::move(callbacks)};
}

}  // namespace orvale
