// The system's half of the agent's removal: the manager of its service and
// the folders a removal deletes.
#pragma once

#include <memory>

#include "uninstall/uninstall.h"

namespace velmora::cmd {

// Whether the system's service manager runs here (no service to remove without it).
bool serviceManagerRunning();
// The service manager as the removal uses it; purge also takes the settings.
std::shared_ptr<uninstall::System> serviceManager(bool purge);
// The folders a removal deletes.
uninstall::Plan removalPlan();

}  // namespace velmora::cmd
