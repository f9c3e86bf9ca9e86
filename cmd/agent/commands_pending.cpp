// Commands whose parts are still being built: each fails plainly.
#include "base/format.h"
#include "cmd/agent/commands.h"

namespace velmora::cmd {

int uninstallHelper(const std::vector<std::string>&) { return 1; }
bool startedByServiceManager() { return false; }
int runService(const config&) { return 1; }

}  // namespace velmora::cmd
