// Service mode under the service manager. This build runs in the console
// only: a process is never taken for a service.
#include "cmd/agent/commands.h"

namespace velmora::cmd {

bool startedByServiceManager() { return false; }

int runService(const config&) { return 1; }

}  // namespace velmora::cmd
