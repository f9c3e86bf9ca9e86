// Restores to the files' own places on Windows: restic restores each drive
// by path, and the folder above each path is held open meanwhile, which
// keeps it and every folder above it from being renamed, removed or
// replaced by a junction.
#include "agent/restoretargets.h"
#include "base/format.h"

namespace velmora::agent {

Result<restorePlan> originalPlan(const api::RestoreTarget& target, const std::vector<std::string>& paths, bool patterns,
                                 const std::vector<restrict ::Folder>& folders, const Logger& log) {
  restorePlan plan;
  const restrict ::Rules& rules = restrict ::windowsRules();
  for (const auto& p : paths) {
    std::string literal = patterns ? rules.reach(p) : p;
    if (!rules.parts(literal)) continue;
    std::string at = restrict ::anchor(restrict ::deepestFolder(literal, literal != p));
    auto held = restrict ::Held::open(at);
    if (!held) return fail(errorf("no se pudo abrir la carpeta %s: %w", at, held.error()));
    std::string below = literal.size() > at.size() ? literal.substr(at.size()) : "";
    if (Error e = checkHeld(literal, *held, below, folders, log)) return fail(e);
    plan.hold(std::move(*held), at);
  }
  plan.runs.push_back({target, "", patterns ? paths : std::vector<std::string>{}});
  return plan;
}

}  // namespace velmora::agent
