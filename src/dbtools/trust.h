// The system's half of CheckTool: whether one file or folder on the way to a
// tool could be changed by someone other than the machine's administrators.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::dbtools {

// Why `path` may not hold what the agent runs; empty when it may.
Error checkEntry(const std::string& path);

}  // namespace velmora::dbtools
