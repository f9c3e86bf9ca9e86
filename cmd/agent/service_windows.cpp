// Service mode needs the service control dispatcher, which this build does
// not have yet: started by the service control manager it writes why into
// its log file and ends with 1, so the manager records a failed start.
#include "cmd/agent/commands.h"
#include "cmd/agent/service.h"

namespace velmora::cmd {

int runService(const config& cfg) {
  auto sink = openServiceLog(cfg);
  if (!sink) return 1;
  Logger(*sink).error("no se pudo correr como servicio",
                      {{"error", "la versión para Windows todavía no corre como servicio"}});
  (void)(*sink)->Close();
  return 1;
}

}  // namespace velmora::cmd
