#include <windows.h>

#include "base/files.h"
#include "base/oserror.h"
#include "base/wide.h"
#include "fsperm/fsperm.h"
#include "uninstall/launch.h"

namespace velmora::uninstall {

Result<std::string> makeHelperDir(const std::string& parent) {
  for (int attempt = 0; attempt < 100; attempt++) {
    auto suffix = randomHex(6);
    if (!suffix) return fail(suffix.error());
    std::string dir = parent + "/velmora-uninstall-" + *suffix;
    if (!CreateDirectoryW(widen(dir).c_str(), nullptr)) {
      if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return fail(winError("mkdir", dir, GetLastError()));
    }
    // The temporary folder lets every user add files; this one is the
    // service account's and the administrators' alone.
    if (Error e = fsperm::RestrictDir(dir)) {
      RemoveDirectoryW(widen(dir).c_str());
      return fail(e);
    }
    return dir;
  }
  return fail(osError("mkdir", parent + "/velmora-uninstall-*", EEXIST));
}

// The copy takes the access list of the helper's folder.
Error copyExe(const std::string& from, const std::string& to) {
  if (!CopyFileW(widen(from).c_str(), widen(to).c_str(), TRUE)) return winError("copy", from, GetLastError());
  return {};
}

int currentPid() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace velmora::uninstall
