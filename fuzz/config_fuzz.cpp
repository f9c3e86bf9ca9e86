// Arguments and VELMORA_ variables from the input: NUL separates entries, the
// first three entries are the remote-update, fs-browse and api-url variables.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/agent/config.h"
#include "nul_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = velmora::fuzzing::nulParts(data, size, 3);
  std::vector<std::string> args(parts.begin() + 3, parts.end());
  auto env = [&](const std::string& name) -> std::string {
    if (name == "VELMORA_REMOTE_UPDATE") return parts[0];
    if (name == "VELMORA_FS_BROWSE") return parts[1];
    if (name == "VELMORA_API_URL") return parts[2];
    return "";
  };
  std::ostringstream err;
  auto cfg = velmora::cmd::parseConfig(args, env, err);
  if (cfg && cfg->heartbeatInterval.count() <= 0) __builtin_trap();
  return 0;
}
