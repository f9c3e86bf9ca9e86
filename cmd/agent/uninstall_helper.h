// The removal helper's work.
#pragma once

#include <string>

namespace velmora::cmd {

// Waits for the agent's word in dir, then removes the service and the
// program's folders (and with purge its state and settings); the exit code.
int removeAgent(const std::string& dir, bool purge);

}  // namespace velmora::cmd
