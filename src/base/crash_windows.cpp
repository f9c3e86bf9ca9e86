#include "base/crash.h"

namespace velmora {

// Windows Error Reporting writes dumps only where the machine is set up to
// (LocalDumps); the agent leaves that setting to its administrator.
Error disableCoreDumps() { return {}; }

void logFatalSignals(int) {}
void alsoLogFatalSignalsTo(int) {}

}  // namespace velmora
