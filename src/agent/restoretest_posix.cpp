#include "agent/restoretest.h"
#include "base/files.h"

namespace velmora::agent {

// Snapshots made here hold absolute paths: the copy lies below the folder.
std::string restoredCopy(const std::string& dir, const std::string& path) { return joinPath(dir, path); }

}  // namespace velmora::agent
