// Access protection of the agent's folders.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::fsperm {

// Leaves the folder reachable by its owner alone: owner = the running user,
// mode 0700. Files created inside are made 0600 by their writers. On
// Windows: a protected access list of LocalSystem and the Administrators
// group only, inherited by everything created inside.
Error RestrictDir(const std::string& dir);

}  // namespace velmora::fsperm
