#include "restic/internal.h"

namespace velmora::restic {

// A snapshot made here holds absolute paths and no drive folders: the files
// go back where they came from with "/" as the target. Looking for drive
// folders would only mistake a one-letter top-level folder (/x) for a drive.
Result<std::vector<restoreRun>> originalRestores(const Runner&, const Context&, const Env&, const RestoreRequest& req,
                                                 const std::vector<pattern>& include) {
  return std::vector<restoreRun>{{req.SnapshotID, "/", include}};
}

}  // namespace velmora::restic
