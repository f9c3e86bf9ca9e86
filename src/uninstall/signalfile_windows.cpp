#include <windows.h>

#include "base/oserror.h"
#include "base/wide.h"
#include "uninstall/signalfile.h"

namespace velmora::uninstall {

// The file takes the access list of the helper's private folder.
Error writeSignalFile(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
  Error err;
  if (!FlushFileBuffers(h)) err = winError("fsync", path, GetLastError());
  CloseHandle(h);
  return err;
}

}  // namespace velmora::uninstall
