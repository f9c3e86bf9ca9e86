// Removal from the web site needs a helper that leaves the service's job
// object and removes the service through the control manager: until it
// exists this build offers no removal, and says so at start.
#include "agent/agent.h"
#include "cmd/agent/run.h"

namespace velmora::cmd {

std::shared_ptr<agent::Uninstaller> newUninstaller(const Context&, const Logger& log) {
  log.info("este agente no se desinstala solo",
           {{"reason", "la versión para Windows todavía no sabe quitar su servicio"}});
  return nullptr;
}

}  // namespace velmora::cmd
