/*
 * Conversions out of the tracker's own types: a grey image view becomes a ROS image message that
 * owns its pixels, and an address becomes either a destination in the form RealtimeSocket::open
 * takes or a debug text.
 */
#include "image_tracker/ros_messages.h"

#include <orvale/error.h>

namespace image_tracker {

RosImage mono8_to_ros_image(const imageops::ImageView<std::uint8_t>& view) {
    RosImage im;
    im.height = static_cast<std::uint32_t>(view.height());
    im.width = static_cast<std::uint32_t>(view.width());
    im.encoding = "mono8";
    im.is_bigendian = 0;
    im.step = im.width;
    // Rows are packed without padding, so step equals the width and, at 640x480, row 2 starts at
    // byte 1280. The widening casts keep both products out of 32-bit arithmetic.
    im.data.resize(static_cast<std::size_t>(im.width) * im.height);
    for (std::int32_t y = 0; y < view.height(); ++y) {
        auto row = view.row(y);
        std::copy(row.begin(), row.end(), im.data.begin() + static_cast<std::ptrdiff_t>(y) * view.width());
    }
    return im;
}

std::string realtime_address_text(const AddrInfo& addr) {
    if (const auto* ip = std::get_if<AddrInfoIP>(&addr)) return ip->host + ":" + std::to_string(ip->port);
    return "file://" + std::get<AddrInfoUnixDomainSocket>(addr).filename;
}

std::string to_debug_text(const AddrInfo& addr) {
    if (const auto* ip = std::get_if<AddrInfoIP>(&addr)) {
        return "IpAddr(AddrInfoIP { host: " + orvale::debug_quote(ip->host) +
               ", port: " + std::to_string(ip->port) + " })";
    }
    return "UnixDomainSocket(AddrInfoUnixDomainSocket { filename: " +
           orvale::debug_quote(std::get<AddrInfoUnixDomainSocket>(addr).filename) + " })";
}

}  // namespace image_tracker
