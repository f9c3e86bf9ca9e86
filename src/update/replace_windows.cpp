// Swapping executables on Windows, where a running program can be moved but
// not overwritten nor deleted: the old file is moved aside, then the new one
// moved to its name. Each move is written through to disk before the next
// begins, so a crash leaves every file whole under one of its names, and the
// next start finds the ".prev" file to put back.
#include <windows.h>

#include "base/oserror.h"
#include "base/wide.h"
#include "update/internal.h"

namespace velmora::update {

namespace {

Error moveDurably(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return winError("rename", from, GetLastError());
  stepDone(to);
  return {};
}

bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Error removeIfThere(const std::string& path) {
  if (DeleteFileW(widen(path).c_str())) return {};
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  return winError("remove", path, code);
}

}  // namespace

Error replace(const replacement& r) {
  const std::string prev = r.current + ".prev";
  if (Error e = moveDurably(r.current, prev)) return e;
  if (Error e = moveDurably(r.staged, r.current)) {
    if (Error back = moveDurably(prev, r.current)) return Join(e, back);
    return e;
  }
  return {};
}

Error restore(const std::string& path) {
  const std::string prev = path + ".prev", failed = path + ".failed";
  if (!exists(prev)) return {};
  if (exists(path)) {
    // The failed program may still be running: it can be moved, not removed.
    if (Error e = removeIfThere(failed)) return e;
    if (Error e = moveDurably(path, failed)) return e;
  }
  return moveDurably(prev, path);
}

}  // namespace velmora::update
