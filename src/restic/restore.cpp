/*
 * Restores a snapshot by running one or more restic children in turn and merging what they report.
 * Runner::Restore checks the ID, turns the include paths into patterns and plans the runs: one for
 * a target folder, or those planned by originalRestores for the mode "original". restoreRuns then
 * starts a child per run, reading JSON from its stdout and warnings from its stderr.
 * snapshotDrives and driveRestores do the planning for snapshots that hold Windows drives as
 * top-level folders.
 */
#include <algorithm>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "restic/internal.h"

namespace velmora::restic {

namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Two numbers can overflow only when they share a sign, so the sign of b tells which limit to
// return.
int64_t addSaturated(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// p is filled in even when the result is false, so use it only on true.
bool decodeRestoreStatus(std::string_view line, Progress& p) {
  nlohmann::json j = parseLine(line);
  std::string type;
  int64_t filesRestored = 0, filesSkipped = 0, bytesRestored = 0, bytesSkipped = 0;
  bool ok = j.is_object() && readMember(j, "message_type", type) && readMember(j, "total_files", p.TotalFiles) &&
            readMember(j, "files_restored", filesRestored) && readMember(j, "files_skipped", filesSkipped) &&
            readMember(j, "total_bytes", p.TotalBytes) && readMember(j, "bytes_restored", bytesRestored) &&
            readMember(j, "bytes_skipped", bytesSkipped);
  // Skipped files count as done: 20 bytes restored and 10 skipped out of 30 report 30, not a
  // restore stuck at 20.
  p.BytesDone = addSaturated(bytesRestored, bytesSkipped);
  p.FilesDone = addSaturated(filesRestored, filesSkipped);
  p.TotalKnown = false;
  return ok && type == "status";
}

bool decodeRestoreSummary(std::string_view line, restoreSummary& s) {
  nlohmann::json j = parseLine(line);
  std::string type;
  return j.is_object() && readMember(j, "message_type", type) && readMember(j, "files_restored", s.FilesRestored) &&
         readMember(j, "bytes_restored", s.BytesRestored) && type == "summary";
}

}  // namespace

// "C:\Users\Ana\" becomes "/C/Users/Ana" and "D:\" becomes "/D", both with fold set. Anything
// without a letter, a colon and a slash, such as "C:", is returned unchanged.
std::string snapshotPath(std::string_view path, bool& fold) {
  if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) {
    std::string rest(path.substr(2));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    rest.resize(trimRight(rest, "/").size());
    fold = true;
    return "/" + std::string(1, path[0]) + rest;
  }
  fold = false;
  return std::string(path);
}

std::vector<pattern> patterns(const std::vector<std::string>& include) {
  std::vector<pattern> out;
  for (const auto& p : include) {
    pattern pat;
    pat.Path = snapshotPath(p, pat.Fold);
    out.push_back(std::move(pat));
  }
  return out;
}

std::vector<std::string> parseDrives(std::string_view out) {
  std::vector<std::string> drives;
  for (std::string_view line : split(out, '\n')) {
    nlohmann::json j = parseLine(line);
    std::string structType, type, path;
    if (!j.is_object() || !readMember(j, "struct_type", structType) || !readMember(j, "type", type) ||
        !readMember(j, "path", path))
      continue;
    // Accepts only a top-level folder named by one letter, like "/C"; "/C/Users" or "/srv" is
    // passed over.
    if (structType != "node" || type != "dir" || path.size() != 2 || path[0] != '/' || !isLetter(path[1])) continue;
    std::string drive = path.substr(1);
    if (std::find(drives.begin(), drives.end(), drive) == drives.end()) drives.push_back(drive);
  }
  return drives;
}

Result<std::vector<std::string>> snapshotDrives(const Runner& r, const Context& ctx, const Env& env,
                                                const std::string& snapshotID) {
  // The final "/" limits the listing to the root, where the drives are.
  auto out = run(r, ctx, env, {"ls", "--json", "--retry-lock", "30m", "--", snapshotID, "/"}, kMaxDocument);
  if (!out) return fail(out.error());
  return parseDrives(*out);
}

// Plans one run per drive that the patterns touch, or per drive when there are none.
std::vector<restoreRun> driveRestores(const std::string& snapshotID, const std::vector<std::string>& drives,
                                      const std::vector<pattern>& include) {
  std::vector<restoreRun> runs;
  for (const auto& d : drives) {
    std::string root = "/" + d;
    bool whole = include.empty();
    std::vector<pattern> mine;
    for (const auto& p : include) {
      // Naming the drive itself selects all of it. Otherwise the "/" after the root is required,
      // so "/Cache/x" does not count for drive C, and the root is cut off: "/C/Users" becomes
      // "/Users".
      if (equalFold(p.Path, root))
        whole = true;
      else if (p.Path.size() > root.size() && hasPrefixFold(p.Path, root) && p.Path[root.size()] == '/')
        mine.push_back({p.Path.substr(root.size()), true});
    }
    // Without this skip, a drive that no pattern names would get an empty include list and be
    // restored whole.
    if (!whole && mine.empty()) continue;
    std::string target = upper(d.substr(0, 1)) + d.substr(1) + ":\\";
    runs.push_back({snapshotID + ":/" + d, target, whole ? std::vector<pattern>{} : mine});
  }
  return runs;
}

Args restoreArgs(const restoreRun& run, const RestoreRequest& req) {
  Args a{"restore", "--json", "--retry-lock", "30m", "--target", run.Target};
  if (!req.Target.Overwrite.empty()) a.insert(a.end(), {"--overwrite", req.Target.Overwrite});
  if (req.DownloadLimitKiBps > 0) a.insert(a.end(), {"--limit-download", std::to_string(req.DownloadLimitKiBps)});
  if (req.Sparse) a.push_back("--sparse");
  // Paths that came from Windows are matched without regard to case.
  for (const auto& p : run.Include) a.insert(a.end(), {p.Fold ? "--iinclude" : "--include", p.Path});
  a.insert(a.end(), {"--", run.Snapshot});
  return a;
}

restoreOutput readRestoreOutput(Reader& stream, const ProgressFunc& progress) {
  restoreOutput out;
  auto summary = [&](std::string_view l) {
    restoreSummary s;
    if (decodeRestoreSummary(l, s)) out.summary = s;
  };
  auto status = [&](std::string_view l) {
    Progress p;
    if (decodeRestoreStatus(l, p)) progress(p);
  };
  // Without a progress callback no status handler is passed, since calling an empty std::function
  // throws.
  out.err = readMessages(stream, summary, progress ? status : std::function<void(std::string_view)>());
  return out;
}

// Runs one child. The checks after it ends depend on their order.
Result<restoreRunResult> restore(const Runner& r, const Context& ctx, const Env& env, const Args& args,
                                 const ProgressFunc& progress, warningCollector& warnings) {
  Command c = command(r, args);
  c.env = env;
  c.pipeStdout = true;
  tailBuffer tail(4000);
  // stderr feeds both the error text and the warnings. The sink refers to tail, which is declared
  // before the process and so outlives it.
  c.stderrSink = [&](std::string_view s) {
    tail.Write(s);
    warnings.Write(s);
  };
  auto p = Process::start(ctx, std::move(c));
  if (!p) return fail(errorf("no se pudo ejecutar restic: %w", p.error()));
  // Read to the end before waiting: a child blocked on a full pipe would never exit.
  restoreOutput out = readRestoreOutput(**p, progress);
  Error waitErr = (*p)->wait();
  int code = exitCode(waitErr);
  if (code == 10) return fail(errNoRepository);
  // A positive exit code is forgiven when there is a summary, a negative one is not.
  if (waitErr && (code < 0 || !out.summary)) return fail(errorf("restic restore: %w: %s", waitErr, tail.String()));
  if (out.err) return fail(out.err);
  if (!out.summary) return fail(Error("restic restore terminó sin informar un resumen"));
  // Reached with a summary in hand, so exit code 1 or 3 here means that some files failed.
  return restoreRunResult{*out.summary, code > 0};
}

Result<RestoreResult> Runner::Restore(const Context& ctx, const RestoreRequest& req) const {
  if (Error e = checkSnapshotID(req.SnapshotID)) return fail(e);
  Env env = environment(req.Repository);
  std::vector<pattern> include = patterns(req.Include);
  std::vector<restoreRun> runs;
  if (req.Target.Mode == "original") {
    auto planned = originalRestores(*this, ctx, env, req, include);
    if (!planned) return fail(planned.error());
    runs = std::move(*planned);
  } else {
    std::string snapshot = req.Folder.empty() ? req.SnapshotID : req.SnapshotID + ":" + req.Folder;
    runs.push_back({snapshot, req.Target.Path, include});
  }
  return restoreRuns(*this, ctx, env, runs, req);
}

// Stops at the first run that fails and returns only its error; files written by earlier runs stay
// on disk. Progress is passed on per run, so its counts start over with each child.
Result<RestoreResult> restoreRuns(const Runner& r, const Context& ctx, const Env& env,
                                  const std::vector<restoreRun>& runs, const RestoreRequest& req) {
  RestoreResult result;
  warningCollector warnings;
  for (const auto& run : runs) {
    auto res = restore(r, ctx, env, restoreArgs(run, req), req.OnProgress, warnings);
    if (!res) return fail(res.error());
    result.FilesRestored = addSaturated(result.FilesRestored, res->summary.FilesRestored);
    result.BytesRestored = addSaturated(result.BytesRestored, res->summary.BytesRestored);
    result.Partial = result.Partial || res->partial;
  }
  // Warnings gathered from all runs are dropped unless at least one run was partial.
  if (result.Partial) result.Warnings = warnings.list();
  return result;
}

}  // namespace velmora::restic
