// The launcher's platform halves. Internal to uninstall.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::uninstall {

// A new folder "<parent>/velmora-uninstall-<random>" that only this user (on
// Windows: LocalSystem and the Administrators) can reach.
Result<std::string> makeHelperDir(const std::string& parent);
// Copies the program into a new file at `to` (never one that exists), this
// user's alone and executable.
Error copyExe(const std::string& from, const std::string& to);
// This process's id.
int currentPid();

}  // namespace velmora::uninstall
