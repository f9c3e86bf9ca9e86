#include "base/files.h"
#include "restic/internal.h"

namespace velmora::restic {

// /dev/null is no folder, so nothing can exist below it.
const char* const kNoCredentialsFile = "/dev/null/velmora";

const bool kFsSnapshots = false;

bool sameVariable(std::string_view a, std::string_view b) { return a == b; }

// $XDG_CACHE_HOME when absolute, else ~/.cache.
std::string resticCacheDir(const Env& agent) {
  std::string xdg = lookup(agent, "XDG_CACHE_HOME");
  if (!xdg.empty()) return xdg[0] == '/' ? joinPath(xdg, "restic") : std::string();
  std::string home = lookup(agent, "HOME");
  return home.empty() ? std::string() : joinPath(joinPath(home, ".cache"), "restic");
}

void systemEntries(Env&, const Env&) {}

}  // namespace velmora::restic
