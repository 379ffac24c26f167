#include "lowlevel/connection.h"

#include <algorithm>

#include "lowlevel/lowlevel_log.h"

namespace frontdesk::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The address a peer is counted under: an IPv4 address (also when mapped into IPv6), or the /64
// network of an IPv6 address, since one IPv6 host commonly holds a whole /64.
std::string peer_group(const tcp::socket& socket) {
    error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return std::string();
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v4()) return address.to_string();
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

void log_if_deadline_passed(const error_code& ec) {
    if (deadline_passed(ec)) SPDLOG_LOGGER_DEBUG(lowlevel_log(), "connection deadline passed; closing");
}

bool ConnectionBook::evict_one() {
    for (auto* list : {&waiting, &receiving}) {
        if (list->empty()) continue;
        Connection* c = list->front();
        c->leave();
        c->close();
        return true;
    }
    return evict_stream && evict_stream();
}

}  // namespace frontdesk::detail
