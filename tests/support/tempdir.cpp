/*
 * Makes a uniquely named folder and deletes its tree when the object dies.
 */
#include "tests/support/tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace velmora::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing from the destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::dir(const std::string& name) const {
  std::string p = file(name);
  fs::create_directories(p);
  return p;
}

}  // namespace velmora::testing
