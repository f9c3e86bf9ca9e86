#include <algorithm>

#include "agent/restoretest.h"

namespace velmora::agent {

// A snapshot path such as /C/Users/ana/x.docx lies at <dir>\C\Users\ana\x.docx.
std::string restoredCopy(const std::string& dir, const std::string& path) {
  std::string local = path;
  std::replace(local.begin(), local.end(), '/', '\\');
  return dir + local;
}

}  // namespace velmora::agent
