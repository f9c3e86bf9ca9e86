// Restores to the files' own places on Linux. restic writes by path, so each
// path is restored from the deepest folder above it that exists, held open:
// whatever someone renames or replaces above that folder, restic writes into
// it. Paths below folders that only root can change share "/", as before.
#include <algorithm>
#include <map>
#include <set>

#include "agent/restoretargets.h"
#include "agent/restoretest.h"
#include "base/files.h"
#include "base/format.h"

namespace velmora::agent {

namespace {

const restrict ::Rules& rules() { return restrict ::posixRules(); }

size_t depth(const std::string& path) {
  auto form = rules().parts(path);
  return form ? form->size() : 0;
}

// The path's names below its first `skip` ones, as a path from "/".
std::string below(const std::string& path, size_t skip) {
  auto form = rules().parts(path);
  std::string out;
  for (size_t i = skip; form && i < form->size(); ++i) out += "/" + (*form)[i];
  return out.empty() ? "/" : out;
}

std::string parentOf(const std::string& path) {
  auto form = rules().parts(path);
  if (!form || form->size() <= 1) return "/";
  form->pop_back();
  return rules().join(*form);
}

// One path of the restore and the folder it is restored from.
struct placed {
  std::string path;     // as given
  std::string literal;  // the part a pattern cannot widen
  std::string at;       // "/" or a folder held open
};

Result<placed> place(const std::string& p, bool patterns) {
  std::string literal = patterns ? rules().reach(p) : p;
  if (!rules().parts(literal)) return placed{p, literal, "/"};  // no path here: left to restic as before
  bool within = literal != p;
  std::string deepest = restrict ::deepestFolder(literal, within);
  // restic would make these folders itself, in a folder where someone else
  // could have put a link to anywhere just before.
  size_t missing = depth(literal) - depth(deepest) - (within ? 0 : 1);
  if (missing > 0 && restrict ::othersCanChange(deepest))
    return fail(
        errorf("no se puede restaurar %s en su lugar: habría que crear %s en %s, donde pueden escribir otros usuarios; "
               "restaurá en una carpeta",
               p, joinPath(deepest, (*rules().parts(literal))[depth(deepest)]), deepest));
  return placed{p, literal, restrict ::anchor(deepest)};
}

// The include path for a snapshot path when all of the snapshot comes back:
// its highest folder below `at` that holds no other run's folder, so that
// runs do not overlap and the list stays short.
std::string wholeBelow(const placed& x, const std::set<std::string>& taken) {
  std::string top = x.path;
  for (std::string up = parentOf(top); up != x.at && depth(up) > depth(x.at) && !taken.count(up); up = parentOf(up))
    top = up;
  return below(top, depth(x.at));
}

}  // namespace

Result<restorePlan> originalPlan(const api::RestoreTarget& target, const std::vector<std::string>& paths, bool patterns,
                                 const std::vector<restrict ::Folder>& folders, const Logger& log) {
  restorePlan plan;
  std::vector<placed> all;
  for (const auto& p : paths) {
    auto x = place(p, patterns);
    if (!x) return fail(x.error());
    all.push_back(std::move(*x));
  }
  // Every held folder and every folder above one.
  std::set<std::string> taken;
  for (const auto& x : all)
    for (std::string f = x.at; f != "/"; f = parentOf(f)) taken.insert(f);

  std::map<std::string, size_t> runOf;  // by folder
  std::map<std::string, std::string> whereOf;
  for (const auto& x : all) {
    auto [it, fresh] = runOf.try_emplace(x.at, plan.runs.size());
    if (fresh && x.at == "/") plan.runs.push_back({target, "", {}});
    if (fresh && x.at != "/") {
      auto held = restrict ::Held::open(x.at);
      if (!held) return fail(errorf("no se pudo abrir la carpeta %s: %w", x.at, held.error()));
      auto where = held->where();
      if (!where) return fail(errorf("no se pudo averiguar dónde está %s: %w", x.at, where.error()));
      whereOf[x.at] = *where;
      plan.runs.push_back({api::RestoreTarget{"directory", held->path(), target.Overwrite}, x.at, {}});
      plan.hold(std::move(*held), x.at);
    }
    if (x.at != "/")
      if (Error e = checkPlace(x.literal, joinPath(whereOf[x.at], below(x.literal, depth(x.at))), folders, log))
        return fail(e);
    std::string include = patterns ? (x.at == "/" ? x.path : below(x.path, depth(x.at)))
                                   : literalPattern(x.at == "/" && taken.empty() ? x.path : wholeBelow(x, taken));
    auto& list = plan.runs[it->second].Include;
    if (std::find(list.begin(), list.end(), include) == list.end()) list.push_back(include);
  }
  // All of the snapshot below a folder that holds no other run's folder
  // needs no include paths.
  auto nested = [&](const std::string& folder) {
    if (folder.empty()) return !taken.empty();
    return std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return t.starts_with(folder + "/"); });
  };
  if (!patterns)
    for (auto& run : plan.runs)
      if (!nested(run.Folder)) run.Include.clear();
  if (paths.empty()) plan.runs.push_back({target, "", {}});
  return plan;
}

}  // namespace velmora::agent
