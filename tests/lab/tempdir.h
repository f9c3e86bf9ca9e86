// A private temporary folder removed with everything in it when the value dies.
#pragma once

#include <string>

namespace velmora::lab {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velmora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace velmora::lab
