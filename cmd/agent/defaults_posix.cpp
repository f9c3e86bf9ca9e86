/*
 * Reads variables through the C library and answers with fixed Linux folders, whatever lookup the
 * caller passes in.
 */
#include <cstdlib>

#include "cmd/agent/defaults.h"

namespace velmora::cmd {

std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string defaultStateDir(const Getenv&) { return "/var/lib/velmora"; }
std::string defaultToolsDir(const Getenv&) { return "/opt/velmora/tools"; }

}  // namespace velmora::cmd
