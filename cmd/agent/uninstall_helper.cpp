// The helper process of a self-removal. This build never starts one, as it
// cannot remove itself; called by hand, it does nothing and fails.
#include "cmd/agent/commands.h"

namespace velmora::cmd {

int uninstallHelper(const std::vector<std::string>&) { return 1; }

}  // namespace velmora::cmd
