/*
 * Builds the arguments of restic's upkeep commands, runs them and extracts the few facts callers
 * need from the output. Each Runner method gets its environment and arguments ready, calls run,
 * and returns its error before looking at the output. Forget insists on well-formed JSON, whereas
 * the text parsers behind Prune and Unlock fall back to 0, so unfamiliar wording never turns a
 * finished command into a failure.
 */
#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "restic/internal.h"

namespace velmora::restic {

// Counts of zero or less are left out: KeepLast 3 and KeepWeekly 4 give "--keep-last 3
// --keep-weekly 4". A retention with no positive count is refused here, before restic is started.
Result<Args> forgetArgs(const ForgetRequest& req) {
  Args keep;
  const api::Retention& r = req.Retention;
  for (auto [flag, n] : {std::pair{"--keep-last", r.KeepLast}, std::pair{"--keep-daily", r.KeepDaily},
                         std::pair{"--keep-weekly", r.KeepWeekly}, std::pair{"--keep-monthly", r.KeepMonthly}})
    if (n > 0) keep.insert(keep.end(), {flag, std::to_string(n)});
  if (keep.empty()) return fail(Error("la retención de la policy no conserva ningún snapshot"));
  return with({"forget", "--json", "--tag", "policy=" + req.PolicyID, "--group-by", "host,tags"}, keep);
}

// ReadData wins over ReadDataSubset. The download limit is added only when one of them is in
// effect, so a limit on its own yields no arguments.
Args checkArgs(const CheckOptions& opts) {
  Args a;
  if (opts.ReadData)
    a.push_back("--read-data");
  else if (!opts.ReadDataSubset.empty())
    a.push_back("--read-data-subset=" + opts.ReadDataSubset);
  if (!a.empty() && opts.DownloadLimitKiBps > 0)
    a.insert(a.end(), {"--limit-download", std::to_string(opts.DownloadLimitKiBps)});
  return a;
}

// Collects the ids under "remove" in the order printed, across groups. The first value of a wrong
// type discards what was gathered and returns an error.
Result<std::vector<std::string>> parseForgotten(std::string_view out) {
  std::vector<std::string> ids;
  // Blank output means nothing was forgotten; the JSON parser would reject it.
  if (trim(out).empty()) return ids;
  auto bad = [](const Error& e) { return fail(errorf("salida inesperada de `restic forget`: %w", e)); };
  auto doc = parseDocument(out);
  if (!doc) return bad(doc.error());
  if (doc->is_null()) return ids;
  if (!doc->is_array()) return bad(shapeError("una lista de grupos", *doc));
  for (const auto& group : *doc) {
    if (group.is_null()) continue;
    if (!group.is_object()) return bad(shapeError("un grupo", group));
    auto remove = group.find("remove");
    if (remove == group.end() || remove->is_null()) continue;
    if (!remove->is_array()) return bad(shapeError("una lista de snapshots", *remove));
    for (const auto& snap : *remove) {
      if (snap.is_null()) continue;
      std::string id;
      if (!snap.is_object()) return bad(shapeError("un snapshot", snap));
      // at() cannot throw here, because readMember fails only when the member exists.
      if (!readMember(snap, "id", id)) return bad(shapeError("un texto", snap.at("id")));
      ids.push_back(std::move(id));
    }
  }
  return ids;
}

// Takes the size after the slash on the first "total prune:" line: "3 blobs / 1.500 KiB" gives
// 1536. Every early break leaves the result at 0.
int64_t parsePruned(std::string_view out) {
  int64_t freed = 0;
  for (std::string_view raw : split(out, '\n')) {
    std::string_view line = trim(raw);
    if (!line.starts_with("total prune:")) continue;
    size_t slash = line.find('/');
    if (slash == std::string_view::npos) break;
    auto f = fields(line.substr(slash + 1));
    if (f.size() != 2) break;
    static const std::pair<const char*, double> units[] = {
        {"B", 1.0}, {"KiB", 1024.0}, {"MiB", 1048576.0}, {"GiB", 1073741824.0}, {"TiB", 1099511627776.0}};
    std::string number(f[0]);
    char* end = nullptr;
    double n = std::strtod(number.c_str(), &end);
    // strtod accepts prefixes and words such as "nan", so the whole field must be consumed and the
    // number finite.
    if (end != number.c_str() + number.size() || !std::isfinite(n)) break;
    // The bound sits just below 2^63, since converting a larger double to int64_t is undefined. An
    // unlisted unit matches no entry and leaves 0.
    for (auto [unit, size] : units) {
      double bytes = n * size;
      // Anything outside int64 is no size restic could report.
      if (f[1] == unit && std::fabs(bytes) < 9.2e18) freed = static_cast<int64_t>(bytes);
    }
    break;
  }
  return freed;
}

int parseUnlocked(std::string_view out) {
  int removed = 0;
  for (std::string_view raw : split(out, '\n')) {
    auto f = fields(raw);
    if (f.size() != 4 || f[0] != "successfully" || f[1] != "removed" || f[3] != "locks") continue;
    // Nine digits reach at most 999999999, which fits a 32-bit int, so atoi cannot overflow.
    // Requiring digits alone also excludes signs.
    if (f[2].empty() || f[2].size() > 9 || f[2].find_first_not_of("0123456789") != std::string::npos) continue;
    removed = std::atoi(std::string(f[2]).c_str());
    break;
  }
  return removed;
}

Result<std::vector<std::string>> Runner::Forget(const Context& ctx, const ForgetRequest& req) const {
  auto args = forgetArgs(req);
  if (!args) return fail(args.error());
  auto out = run(*this, ctx, environment(req.Repository), repositoryArgs(req.Repository, *args), kMaxDocument);
  if (!out) return fail(out.error());
  return parseForgotten(*out);
}

Result<int64_t> Runner::Prune(const Context& ctx, const Repository& repo, int uploadLimitKiBps) const {
  Env env = environment(repo);
  // Stale locks are cleared first, since prune needs the repository to itself; if unlock fails,
  // prune is not started.
  if (auto u = run(*this, ctx, env, {"unlock"}); !u) return fail(u.error());
  Args args = with({"prune"}, kRetryLock);
  if (uploadLimitKiBps > 0) args = with(args, {"--limit-upload", std::to_string(uploadLimitKiBps)});
  auto out = run(*this, ctx, env, repositoryArgs(repo, args));
  if (!out) return fail(out.error());
  return parsePruned(*out);
}

Result<int> Runner::Unlock(const Context& ctx, const Repository& repo) const {
  auto out = run(*this, ctx, environment(repo), {"unlock"});
  if (!out) return fail(out.error());
  return parseUnlocked(*out);
}

// The output is ignored; the verdict is whatever error run returns.
Error Runner::Check(const Context& ctx, const Repository& repo, const CheckOptions& opts) const {
  auto out = run(*this, ctx, environment(repo), with(with({"check"}, kRetryLock), checkArgs(opts)));
  return out ? Error() : out.error();
}

Error Runner::RepairIndex(const Context& ctx, const Repository& repo) const {
  auto out = run(*this, ctx, environment(repo), with({"repair", "index"}, kRetryLock));
  return out ? Error() : out.error();
}

}  // namespace velmora::restic
