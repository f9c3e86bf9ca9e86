#include <cmath>
#include <cstdlib>
#include <sstream>

#include "base/format.h"
#include "restic/internal.h"

namespace velmora::restic {

namespace {

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

template <typename Fn>
void eachLine(std::string_view out, Fn fn) {
  size_t start = 0;
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string_view::npos) nl = out.size();
    if (fn(out.substr(start, nl - start))) return;
    start = nl + 1;
  }
}

const Args kRetryLock{"--retry-lock", "30m"};

Args with(Args a, const Args& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

}  // namespace

Result<Args> forgetArgs(const ForgetRequest& req) {
  Args keep;
  const api::Retention& r = req.Retention;
  for (auto [flag, n] : {std::pair{"--keep-last", r.KeepLast}, std::pair{"--keep-daily", r.KeepDaily},
                         std::pair{"--keep-weekly", r.KeepWeekly}, std::pair{"--keep-monthly", r.KeepMonthly}})
    if (n > 0) keep.insert(keep.end(), {flag, std::to_string(n)});
  if (keep.empty()) return fail(Error("la retención de la policy no conserva ningún snapshot"));
  return with({"forget", "--json", "--tag", "policy=" + req.PolicyID, "--group-by", "host,tags"}, keep);
}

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

Result<std::vector<std::string>> parseForgotten(std::string_view out) {
  std::vector<std::string> ids;
  if (trimSpace(out).empty()) return ids;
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
      if (!readMember(snap, "id", id)) return bad(shapeError("un texto", snap.at("id")));
      ids.push_back(std::move(id));
    }
  }
  return ids;
}

int64_t parsePruned(std::string_view out) {
  int64_t freed = 0;
  eachLine(out, [&](std::string_view raw) {
    std::string_view line = trimSpace(raw);
    if (!line.starts_with("total prune:")) return false;
    size_t slash = line.find('/');
    if (slash == std::string_view::npos) return true;
    auto f = fields(line.substr(slash + 1));
    if (f.size() != 2) return true;
    static const std::pair<const char*, double> units[] = {
        {"B", 1.0}, {"KiB", 1024.0}, {"MiB", 1048576.0}, {"GiB", 1073741824.0}, {"TiB", 1099511627776.0}};
    char* end = nullptr;
    double n = std::strtod(f[0].c_str(), &end);
    if (end != f[0].c_str() + f[0].size() || !std::isfinite(n)) return true;
    for (auto [unit, size] : units) {
      double bytes = n * size;
      // Anything outside int64 is no size restic could report.
      if (f[1] == unit && std::fabs(bytes) < 9.2e18) freed = static_cast<int64_t>(bytes);
    }
    return true;
  });
  return freed;
}

int parseUnlocked(std::string_view out) {
  int removed = 0;
  eachLine(out, [&](std::string_view raw) {
    auto f = fields(trimSpace(raw));
    if (f.size() != 4 || f[0] != "successfully" || f[1] != "removed" || f[3] != "locks") return false;
    if (f[2].empty() || f[2].size() > 9 || f[2].find_first_not_of("0123456789") != std::string::npos) return false;
    removed = std::atoi(f[2].c_str());
    return true;
  });
  return removed;
}

Result<std::vector<std::string>> Runner::Forget(const Context& ctx, const ForgetRequest& req) const {
  auto args = forgetArgs(req);
  if (!args) return fail(args.error());
  auto out = run(*this, ctx, environment(req.Repository), repositoryArgs(req.Repository, *args));
  if (!out) return fail(out.error());
  return parseForgotten(*out);
}

Result<int64_t> Runner::Prune(const Context& ctx, const Repository& repo, int uploadLimitKiBps) const {
  Env env = environment(repo);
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

Error Runner::Check(const Context& ctx, const Repository& repo, const CheckOptions& opts) const {
  auto out = run(*this, ctx, environment(repo), with(with({"check"}, kRetryLock), checkArgs(opts)));
  return out ? Error() : out.error();
}

Error Runner::RepairIndex(const Context& ctx, const Repository& repo) const {
  auto out = run(*this, ctx, environment(repo), with({"repair", "index"}, kRetryLock));
  return out ? Error() : out.error();
}

}  // namespace velmora::restic
