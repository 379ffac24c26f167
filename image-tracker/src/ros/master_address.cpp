#include "ros/master_address.h"

#include <charconv>
#include <string_view>

#include <orvale/error.h>

namespace image_tracker::ros_side {

namespace {

ImageTrackerError ros_error(std::string text) {
    return ImageTrackerError(kind::RosClientError{std::move(text)});
}

// Whether roscpp can split the address into host and port, and the port is one a master can
// listen on: "http://" (or "rosrpc://"), a host, ":" and a port of 1 to 65535, optionally followed
// by "/" and a path. roscpp itself stops the process with a breakpoint trap on an address it
// cannot split, and reads a port that is not a number as 0.
bool is_master_address(std::string_view uri) {
    if (uri.starts_with("http://"))
        uri.remove_prefix(7);
    else if (uri.starts_with("rosrpc://"))
        uri.remove_prefix(9);
    else
        return false;
    const auto colon = uri.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view port = uri.substr(colon + 1);
    port = port.substr(0, port.find('/'));
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

constexpr std::string_view kMasterArgument = "__master:=";

}  // namespace

std::optional<std::string> master_argument(const std::vector<std::string>& args) {
    std::optional<std::string> given;
    for (const auto& a : args) {
        if (a.starts_with(kMasterArgument)) given = a.substr(kMasterArgument.size());
    }
    // roscpp takes the last one given, and an empty one as none.
    if (given && given->empty()) given.reset();
    return given;
}

Result<void> check_master_address(const std::vector<std::string>& args,
                                  const std::optional<std::string>& master_uri_variable) {
    constexpr std::string_view kExpected = "; expected a ROS master address of the form http://host:port";
    if (auto given = master_argument(args)) {
        if (is_master_address(*given)) return {};
        return orvale::fail(ros_error("the argument " +
                                      orvale::debug_quote(std::string(kMasterArgument) + *given) +
                                      " is not a master address" + std::string(kExpected)));
    }
    if (master_uri_variable && !is_master_address(*master_uri_variable)) {
        return orvale::fail(ros_error("ROS_MASTER_URI " + orvale::debug_quote(*master_uri_variable) +
                                      " is not a master address" + std::string(kExpected)));
    }
    return {};
}

}  // namespace image_tracker::ros_side
