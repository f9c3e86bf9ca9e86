/*
 * Makes temporary folders on Windows by trying random names until one can be created, and widens
 * paths before they reach the system. path_ stays empty until a folder exists, which drives both
 * the retry loop and the check after it.
 */
#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/wide.h"
#include "tests/support/tempdir.h"

namespace velmora::testing {

// Paths stay UTF-8 with forward slashes; std::filesystem gets them as UTF-16,
// never through the ANSI code page.
TempDir::TempDir(const std::string& prefix) {
  for (int attempt = 0; attempt < 100 && path_.empty(); attempt++) {
    auto suffix = randomHex(4);
    if (!suffix) throw std::runtime_error(suffix.error().text());
    std::string p = systemTempDir() + "/" + prefix + "-" + *suffix;
    // Creating the folder is itself the test for a free name, with no gap between check and use. A
    // taken name leads to another try, up to 100; other errors throw at once.
    if (CreateDirectoryW(widen(p).c_str(), nullptr))
      path_ = p;
    else if (GetLastError() != ERROR_ALREADY_EXISTS)
      throw std::runtime_error("CreateDirectoryW " + p + " failed");
  }
  if (path_.empty()) throw std::runtime_error("no free temporary folder name");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(widen(path_)), ec);
}

std::string TempDir::dir(const std::string& name) const {
  std::string p = file(name);
  if (Error e = FileSystem::real().makeDirs(p, 0700)) throw std::runtime_error(e.text());
  return p;
}

}  // namespace velmora::testing
