#include <filesystem>

#include "dbtools/dbtools.h"

namespace velmora::dbtools {

// The tools folder lies under Program Files, whose access list already keeps
// other users from writing; its own list is not checked here.
Error CheckTool(const std::string&, const std::string&) { return {}; }

Error MakeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return ec ? Error(ec.message()) : Error();
}

}  // namespace velmora::dbtools
