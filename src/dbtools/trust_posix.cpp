#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/oserror.h"
#include "dbtools/dbtools.h"
#include "dbtools/trust.h"

namespace velmora::dbtools {

namespace fs = std::filesystem;

// Root runs what is here: only root (or the agent's own user, as in tests)
// may be able to change it.
Error checkEntry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return errorf("%s pertenece al usuario %d y no a root", path, static_cast<long>(st.st_uid));
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return errorf("otros usuarios pueden modificar %s (permisos %s)", path,
                  format("%o", static_cast<unsigned>(st.st_mode & 07777)));
  return {};
}

Error MakeDir(const std::string& dir) {
  fs::path at;
  for (const auto& part : fs::path(dir).lexically_normal()) {
    at /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(at.c_str(), 0755) == 0) {
      // mkdir's mode passes through the umask; the folder is 0755 whatever it is.
      if (::chmod(at.c_str(), 0755) != 0) return osError("chmod", at.string(), errno);
    } else if (errno != EEXIST) {
      return osError("mkdir", at.string(), errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return osError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return errorf("%s no es una carpeta", dir);
  return {};
}

}  // namespace velmora::dbtools
