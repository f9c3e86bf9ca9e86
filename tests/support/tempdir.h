// A private temporary folder, removed with everything in it when the value dies.
//
// Not thread safe; the folder's contents are the test's business.
#pragma once

#include <string>

namespace velmora::testing {

class TempDir {
 public:
  // Makes <tmp>/<prefix>-XXXXXX with mode 0700; throws when it cannot.
  explicit TempDir(const std::string& prefix = "velmora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the folder (nothing is created).
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // A folder inside this one, created with its parents; returns its path.
  std::string dir(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace velmora::testing
