// The page service as the program sets it up: the session cookie, the event stream's path, the
// buffers of its channels and the refusal of oversized acknowledgements. A library of its own,
// so that the browser-test harness serves the page exactly as the program does.
#pragma once

#include <string>
#include <string_view>

#include "frontdesk/embedded.h"
#include "frontdesk/service.h"
#include "frontdesk/types.h"
#include "orvale/channel.h"

namespace orvale {

// The path of the page's event stream, for the service and the live view.
inline constexpr std::string_view kEventsPath = "/orvale-events";

// A page service, not yet serving, and the receiving ends of its new event streams and of its
// callbacks.
struct PageService {
    frontdesk::FrontdeskService service;
    Receiver<frontdesk::EventStreamConnection> new_connections;
    Receiver<frontdesk::CallbackWithSession> callbacks;
};

// The page service serving `files`, whose keys start with `serve_path_prefix` (both must outlive
// it), with sessions signed by `jwt_secret` and its event stream at `events_path`.
PageService create_page_service(const frontdesk::EmbeddedFileMap& files, std::string_view serve_path_prefix,
                                std::string_view jwt_secret,
                                std::string events_path = std::string(kEventsPath));

}  // namespace orvale
