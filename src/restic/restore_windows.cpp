#include "restic/internal.h"

namespace velmora::restic {

// A snapshot holds each drive as a top-level folder (/C, /D): each one goes
// back onto its own drive.
Result<std::vector<restoreRun>> originalRestores(const Runner& r, const Context& ctx, const Env& env,
                                                 const RestoreRequest& req, const std::vector<pattern>& include) {
  auto drives = snapshotDrives(r, ctx, env, req.SnapshotID);
  if (!drives) return fail(drives.error());
  return driveRestores(req.SnapshotID, *drives, include);
}

}  // namespace velmora::restic
