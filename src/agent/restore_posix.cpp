// Restores to the files' own places on Linux. restic writes by path, so each
// path is restored from the deepest folder above it that exists, held open:
// whatever someone renames or replaces above that folder, restic writes into
// it. Paths below folders that only root can change share "/", as before.
#include <algorithm>
#include <optional>

#include "agent/restoretargets.h"
#include "agent/restoretest.h"
#include "base/files.h"
#include "base/format.h"

namespace velmora::agent {

namespace {

// The names of `path` after the first `skip`.
std::vector<std::string> namesAfter(const std::string& path, size_t skip) {
  auto form = restrict ::posixRules().parts(path);
  if (!form || form->size() <= skip) return {};
  return {form->begin() + static_cast<std::ptrdiff_t>(skip), form->end()};
}

std::string rooted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "/" + n;
  return out.empty() ? "/" : out;
}

}  // namespace

Result<restorePlan> originalPlan(const api::RestoreTarget& target, const std::vector<std::string>& paths, bool patterns,
                                 const std::vector<restrict ::Folder>& folders, const Logger& log) {
  restorePlan plan;
  const restrict ::Rules& rules = restrict ::posixRules();
  std::optional<size_t> root;  // the run from "/"
  bool rootWhole = !patterns;
  for (const auto& p : paths) {
    std::string literal = patterns ? rules.reach(p) : p;
    std::string at = restrict ::anchor(literal, literal != p);
    if (at == "/") {
      if (!root) {
        root = plan.runs.size();
        plan.runs.push_back({target, "", {}});
      }
      plan.runs[*root].Include.push_back(patterns ? p : literalPattern(p));
      continue;
    }
    rootWhole = false;
    size_t skip = rules.parts(at)->size();
    std::vector<std::string> rest = namesAfter(p, skip);
    // All of the snapshot is restored: the first name below the folder
    // brings back everything there is below it.
    if (!patterns) rest.resize(1);
    auto it = std::find_if(plan.runs.begin(), plan.runs.end(), [&](const restoreRun& r) { return r.Folder == at; });
    if (it == plan.runs.end()) {
      auto held = restrict ::Held::open(at);
      if (!held) return fail(errorf("no se pudo abrir la carpeta %s: %w", at, held.error()));
      if (Error e = checkHeld(literal, *held, rooted(namesAfter(literal, skip)), folders, log)) return fail(e);
      plan.runs.push_back({api::RestoreTarget{"directory", held->path(), target.Overwrite}, at, {}});
      plan.hold(std::move(*held), at);
      it = plan.runs.end() - 1;
    }
    std::string include = patterns ? rooted(rest) : literalPattern(rooted(rest));
    if (std::find(it->Include.begin(), it->Include.end(), include) == it->Include.end()) it->Include.push_back(include);
  }
  // The whole snapshot from "/" needs no include paths.
  if (root && rootWhole) plan.runs[*root].Include.clear();
  if (paths.empty()) plan.runs.push_back({target, "", {}});
  return plan;
}

}  // namespace velmora::agent
