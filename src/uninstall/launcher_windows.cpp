#include <windows.h>
// windows.h first: sddl.h needs its types.
#include <sddl.h>

#include <cerrno>

#include "base/files.h"
#include "base/oserror.h"
#include "base/wide.h"
#include "uninstall/launch.h"

namespace velmora::uninstall {

Result<std::string> makeHelperDir(const std::string& parent) {
  // Made with its access list at once (LocalSystem and the Administrators,
  // inherited by what is made inside, nothing from the parent): the
  // temporary folder lets every user add files to the folders made in it.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1,
                                                            &sd, nullptr))
    return fail(winError("ConvertStringSecurityDescriptorToSecurityDescriptorW", "", GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  Result<std::string> out = fail(osError("mkdir", parent + "/velmora-uninstall-*", EEXIST));
  for (int attempt = 0; attempt < 100; attempt++) {
    auto suffix = randomHex(6);
    if (!suffix) {
      out = fail(suffix.error());
      break;
    }
    std::string dir = parent + "/velmora-uninstall-" + *suffix;
    if (CreateDirectoryW(widen(dir).c_str(), &sa)) {
      out = dir;
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      out = fail(winError("mkdir", dir, GetLastError()));
      break;
    }
  }
  LocalFree(sd);
  return out;
}

// The copy takes the access list of the helper's folder.
Error copyExe(const std::string& from, const std::string& to) {
  if (!CopyFileW(widen(from).c_str(), widen(to).c_str(), TRUE)) return winError("copy", from, GetLastError());
  return {};
}

int currentPid() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace velmora::uninstall
