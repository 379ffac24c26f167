#pragma once

#include <string>

namespace image_tracker {

// The YAML text of a float (also the plain decimal form of the tracker's trace records): the shortest digits
// that read back as the same 64-bit value, always positional ("7", "0.5",
// "340282346638528860000000000000000000000"), and "NaN", "inf", "-inf"; negative zero is "0".
std::string yaml_float_text(double value);

}  // namespace image_tracker
