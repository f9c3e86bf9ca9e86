/*
 * Picks the architecture part of an asset name, the edition taking precedence over the machine.
 */
#include "cmd/agent/platform.h"

namespace velmora::cmd {

std::string releaseArch(std::string_view machine, bool legacyEdition) {
  return legacyEdition ? "386-legacy" : std::string(machine);
}

}  // namespace velmora::cmd
