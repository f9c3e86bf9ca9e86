/*
 * Hashes a file's content with SHA-256 and works out where a snapshot path lies under a restore
 * directory on Windows.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agent/restoretest.h"
#include "base/files.h"
#include "base/format.h"

namespace velmora::agent {

Result<std::string> fileHash(const std::string& path) {
  // Taken as UTF-8; a plain narrow string would go through the ANSI code page.
  std::ifstream f(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  if (!f) return fail(errorf("open %s: no se pudo abrir", path));
  Sha256 hash;
  char buf[1 << 16];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) hash.update(std::string_view(buf, static_cast<size_t>(f.gcount())));
  if (f.bad()) return fail(errorf("read %s: no se pudo leer", path));
  return hash.hex();
}

// A snapshot path such as /C/Users/ana/x.docx lies at <dir>\C\Users\ana\x.docx.
std::string restoredCopy(const std::string& dir, const std::string& path) {
  std::string local = path;
  std::replace(local.begin(), local.end(), '/', '\\');
  return dir + local;
}

}  // namespace velmora::agent
