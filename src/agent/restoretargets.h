// Where a restore writes: the folders restic writes into are held open from
// the moment they are checked until the restore ends, and restic reaches
// them through names nobody can re-route (restrict/held.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/types.h"
#include "base/error.h"
#include "base/logger.h"
#include "restic/restic.h"
#include "restrict/held.h"
#include "restrict/restrict.h"

namespace velmora::agent {

// One restic restore of the plan: the target, the snapshot folder it takes
// (empty: all of it) and the include paths, relative to that folder.
struct restoreRun {
  api::RestoreTarget Target;
  std::string Folder;
  std::vector<std::string> Include;
};

struct restorePlan {
  std::vector<restoreRun> runs;
  std::vector<restrict ::Held> held;  // open until the restore ends
  // Each held folder's name as restic sees it and as people know it, for
  // the texts restic writes.
  std::vector<std::pair<std::string, std::string>> names;

  void hold(restrict ::Held h, std::string known);
  // The text with every held name turned into the known one.
  std::string known(std::string text) const;
};

// Checks the place a folder is going to have, as the system names it,
// reporting a conflict under `written`; logs the refusal like every other.
Error checkPlace(const std::string& written, const std::string& place, const std::vector<restrict ::Folder>& folders,
                 const Logger& log);

// Checks a held folder where it is now (with `below`, the part of the
// restore under it, appended) against the restricted folders, reporting a
// conflict under `written`; logs the refusal like every other.
Error checkHeld(const std::string& written, const restrict ::Held& held, const std::string& below,
                const std::vector<restrict ::Folder>& folders, const Logger& log);

// The runs of a restore to the files' own places: `paths` are the job's
// include paths (restic patterns) or, with `patterns` false, the
// snapshot's own backed-up paths.
Result<restorePlan> originalPlan(const api::RestoreTarget& target, const std::vector<std::string>& paths, bool patterns,
                                 const std::vector<restrict ::Folder>& folders, const Logger& log);

}  // namespace velmora::agent
