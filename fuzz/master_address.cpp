// The ROS master address that roscpp is to use: the "__master:=" arguments of the command line,
// else the ROS_MASTER_URI variable. The first byte says where the text goes (modulo 2): 0 the
// variable's value, 1 the command line, its arguments separated by NUL bytes.
//
// An address that the check lets through must be one that roscpp splits into a host and a port
// of 1 to 65535 (roscpp stops the process on one it cannot split, and reads a port that is no
// number as 0); a refusal is one line of text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ros/network.h>

#include "ros/master_address.h"

namespace {

using namespace image_tracker::ros_side;

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

std::vector<std::string> split_at_nul(std::string_view text) {
    std::vector<std::string> args{"orvale"};
    for (;;) {
        const auto nul = text.find('\0');
        args.emplace_back(text.substr(0, nul));
        if (nul == std::string_view::npos) return args;
        text.remove_prefix(nul + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> args{"orvale"};
    std::optional<std::string> variable;
    if (data[0] % 2 == 0) {
        variable = std::string(text);
    } else {
        args = split_at_nul(text);
    }
    auto checked = check_master_address(args, variable);
    if (!checked) {
        const std::string refusal = checked.error().to_text();
        if (refusal.find_first_of("\r\n") != std::string::npos) fault("refusal is not one line", refusal);
        return 0;
    }
    const std::optional<std::string> address = master_argument(args) ? master_argument(args) : variable;
    if (!address) return 0;  // roscpp falls back to its own default
    std::string host;
    std::uint32_t port = 0;
    if (!ros::network::splitURI(*address, host, port))
        fault("roscpp cannot split an accepted address", *address);
    if (port < 1 || port > 65535) fault("roscpp reads another port from an accepted address", *address);
    return 0;
}
