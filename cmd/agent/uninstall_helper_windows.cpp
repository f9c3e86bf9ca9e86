#include <iostream>

#include "cmd/agent/uninstall_helper.h"

namespace velmora::cmd {

// Without the service control manager's half nothing may be deleted: a
// program folder gone from under a service that still runs would leave a
// machine with neither a working agent nor a way to remove it.
int removeAgent(const std::string&, bool) {
  std::cerr << "agent: uninstall-helper: este agente no sabe desinstalarse solo en este sistema\n";
  return 1;
}

}  // namespace velmora::cmd
