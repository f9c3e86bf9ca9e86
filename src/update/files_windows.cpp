#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "base/oserror.h"
#include "base/wide.h"
#include "update/internal.h"

namespace velmora::update {

// Both take the access list of the program's folder, which only
// administrators may change.
Result<Fd> createPrivateFile(const std::string& path) {
  Fd fd(
      ::_wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
  if (!fd) return fail(osError("open", path, errno));
  return fd;
}

Error makePrivateDir(const std::string& path) {
  if (!CreateDirectoryW(widen(path).c_str(), nullptr)) return winError("mkdir", path, GetLastError());
  return {};
}

}  // namespace velmora::update
