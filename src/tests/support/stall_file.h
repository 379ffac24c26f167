// The stall file of the test program (ORVALE_TEST_STALL_FRAME_FILE): the test writes one line,
// "<seconds>\n", and the frame thread takes it and stops for that long.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace orvale::testing_support {

// The seconds the stall file at `path` says once it holds its whole line, the file then removed;
// none while there is no file or while the test is still writing it (a line without its line
// break, such as "6" of "60\n", is not taken), the file then left for a later look.
inline std::optional<int> take_stall_seconds(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line) || in.eof()) return std::nullopt;
    ::unlink(path.c_str());
    return std::atoi(line.c_str());
}

}  // namespace orvale::testing_support
