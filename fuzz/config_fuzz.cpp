// Arguments and VELMORA_ variables from the input: NUL separates entries, the
// first three entries are the remote-update, fs-browse and api-url variables.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/agent/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0)
      parts.emplace_back();
    else
      parts.back() += static_cast<char>(data[i]);
  }
  while (parts.size() < 3) parts.emplace_back();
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
