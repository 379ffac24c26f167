// The ROS master address that roscpp will use, checked before roscpp sees it. roscpp stops the
// process on an address it cannot read, so the check lives apart from roscpp, where the fuzz
// target reaches it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "image_tracker/error.h"

namespace image_tracker::ros_side {

// The master address given as the last "__master:=" argument, as roscpp reads it; none when
// there is none or it is empty (roscpp then reads ROS_MASTER_URI).
std::optional<std::string> master_argument(const std::vector<std::string>& args);

// Refuses (RosClientError) a master address of another form than http://host:port, which roscpp
// would answer by stopping the process: the "__master:=" argument when one is given, else the
// value of ROS_MASTER_URI (`master_uri_variable`, none when the variable is not set). The text
// names the argument or the variable, its value and the expected form.
Result<void> check_master_address(const std::vector<std::string>& args,
                                  const std::optional<std::string>& master_uri_variable);

}  // namespace image_tracker::ros_side
