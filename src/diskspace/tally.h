// What Check does on every system, given how the system names its folders
// and volumes. Internal to the module.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diskspace/diskspace.h"

namespace velmora::diskspace {

// The names of a path below its root, split at `sep`: empty names and "."
// dropped, ".." taking off the name before it (never climbing above).
std::vector<std::string_view> cleanNames(std::string_view path, char sep);

// How paths of one system are cleaned and climbed.
struct PathRules {
  // The absolute path with doubled separators, "." and ".." collapsed; none
  // when it is not absolute.
  std::function<std::optional<std::string>(std::string_view path)> clean;
  // The folder above a cleaned path; the root is its own parent.
  std::function<std::string(const std::string& path)> parent;
};

// The deepest folder of the path that exists, through `realPath` (unchanged
// when that fails). A lookup that finds nothing or is denied climbs; any
// other failure ends the walk.
Result<std::string> existingAncestor(const std::string& path, const PathRules& rules,
                                     const std::function<Error(const std::string&)>& lookup,
                                     const std::function<Result<std::string>(const std::string&)>& realPath);

// Where a need falls: the volume, and the folder its space is read through.
struct Place {
  std::string volume;
  std::string measureAt;
};

// One Usage per volume in the order the needs first meet them, each volume
// measured once; the first need that cannot be placed or measured ends it.
Result<std::vector<Usage>> tally(const std::vector<Need>& needs, const std::function<Result<Place>(const Need&)>& place,
                                 const std::function<Result<Space>(const std::string&)>& space);

}  // namespace velmora::diskspace
