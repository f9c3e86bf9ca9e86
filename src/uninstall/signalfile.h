// The signal files through which the agent tells its helper what to do.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::uninstall {

// Creates the file for this user alone, never through a link, and waits
// until it is on disk.
Error writeSignalFile(const std::string& path);

}  // namespace velmora::uninstall
