// Commands whose parts are still being built: each fails plainly.
#include "base/format.h"
#include "cmd/agent/commands.h"

namespace velmora::cmd {

namespace {
Error notYet(const char* what) { return errorf("%s: todavía no está disponible en esta versión", what); }
}  // namespace

Result<state::State> registerAgent(const Context&, const config&, const Logger&) {
  return fail(notYet("register"));
}
Error selfcheck(const Context&, const config&) { return notYet("selfcheck"); }
Error run(const Context&, const config&, const Logger&) { return notYet("run"); }
int uninstallHelper(const std::vector<std::string>&) { return 1; }
bool startedByServiceManager() { return false; }
int runService(const config&) { return 1; }

}  // namespace velmora::cmd
