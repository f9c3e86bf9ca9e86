#include "base/strings.h"
#include "restic/internal.h"

namespace velmora::restic {

// A device is no folder, so nothing can exist below it.
const char* const kNoCredentialsFile = "NUL\\velmora";

const bool kFsSnapshots = true;

bool sameVariable(std::string_view a, std::string_view b) { return equalFold(a, b); }

// restic keeps its cache where Windows keeps a user's local data; only an
// absolute folder (a drive or a share) is taken.
std::string resticCacheDir(const Env& agent) {
  std::string local(trimRight(lookup(agent, "LOCALAPPDATA"), "\\/"));
  bool drive = local.size() >= 3 && local[1] == ':' && (local[2] == '\\' || local[2] == '/');
  bool share = local.starts_with("\\\\");
  return drive || share ? local + "\\restic" : std::string();
}

// Without SYSTEMROOT a Windows program cannot start the network (Winsock
// finds none of its providers).
void systemEntries(Env& out, const Env& agent) {
  if (!lookup(out, "SYSTEMROOT").empty()) return;
  std::string root = lookup(agent, "SYSTEMROOT");
  if (!root.empty()) out.push_back("SYSTEMROOT=" + root);
}

}  // namespace velmora::restic
