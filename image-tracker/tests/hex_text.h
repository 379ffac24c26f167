// Bytes as lower-case hex text, two digits a byte, as the test coordinator and the ROS peer
// show them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tracker_test {

inline std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

}  // namespace tracker_test
