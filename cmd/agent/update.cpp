// Settling a self-update at start. This build cannot update itself, so no
// update is ever pending.
#include "cmd/agent/run.h"

namespace velmora::cmd {

ResumedUpdate resumeUpdate(const Context&, const config&, const Logger&) { return {}; }

Error clearPendingUpdate(const config&) { return {}; }

std::function<void()> confirmUpdate(const Context&, Canceler, const config&, const PendingUpdate&, const Logger&) {
  return {};
}

}  // namespace velmora::cmd
