#include "diskspace/diskspace.h"
#include "restrict/restrict.h"

namespace velmora::restrict {

const Rules& systemRules() { return windowsRules(); }

// Links and junctions followed, short names expanded; the \\?\ prefix the
// answer usually has is removed by the rules.
Result<std::string> resolve(const std::string& path) { return diskspace::finalPath(path); }

}  // namespace velmora::restrict
