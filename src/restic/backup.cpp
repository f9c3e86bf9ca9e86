/*
 * Runs restic's backup for selected files and for database dumps, and turns its JSON output into a
 * BackupResult. Both entry points open or create the repository, build arguments on the shared
 * backupHead and hand them to runBackup. There standard output goes to readOutput, while the error
 * stream feeds a tail for error texts and a list of warnings. The callers then check the start
 * error, the exit status, the read error and the summary, in that order.
 */
#include <cstdlib>
#include <tuple>

#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "restic/internal.h"

namespace velmora::restic {

namespace {

// A missing or null member keeps its default and still passes; one of the wrong type fails the
// line. Members before it are already stored by then, so s is meaningful only when this returns
// true.
bool decodeSummary(std::string_view line, backupSummary& s) {
  nlohmann::json j = parseLine(line);
  return j.is_object() && readMember(j, "message_type", s.MessageType) && readMember(j, "files_new", s.FilesNew) &&
         readMember(j, "files_changed", s.FilesChanged) && readMember(j, "files_unmodified", s.FilesUnmodified) &&
         readMember(j, "dirs_new", s.DirsNew) && readMember(j, "dirs_changed", s.DirsChanged) &&
         readMember(j, "dirs_unmodified", s.DirsUnmodified) && readMember(j, "data_added", s.DataAdded) &&
         readMember(j, "data_added_packed", s.DataAddedPacked) &&
         readMember(j, "total_files_processed", s.TotalFilesProcessed) &&
         readMember(j, "total_bytes_processed", s.TotalBytesProcessed) && readMember(j, "snapshot_id", s.SnapshotID);
}

bool decodeStatus(std::string_view line, Progress& p) {
  nlohmann::json j = parseLine(line);
  std::string type;
  int64_t remaining = 0;
  bool ok = j.is_object() && readMember(j, "message_type", type) && readMember(j, "total_files", p.TotalFiles) &&
            readMember(j, "files_done", p.FilesDone) && readMember(j, "total_bytes", p.TotalBytes) &&
            readMember(j, "bytes_done", p.BytesDone) && readMember(j, "seconds_remaining", remaining);
  // Without seconds_remaining the value stays 0, so the total counts as known only once restic
  // sends an estimate above zero.
  p.TotalKnown = remaining > 0;
  return ok && type == "status";
}

BackupResult resultOf(const backupSummary& s) {
  BackupResult r;
  r.SnapshotID = s.SnapshotID;
  r.FilesProcessed = s.TotalFilesProcessed;
  r.BytesProcessed = s.TotalBytesProcessed;
  r.BytesAdded = s.DataAddedPacked;
  r.Changes = {s.FilesNew, s.FilesChanged, s.FilesUnmodified, s.DirsNew, s.DirsChanged, s.DirsUnmodified, s.DataAdded};
  return r;
}

// The head of a backup's arguments: subcommand, output, host, tags, limits.
Args backupHead(const BackupOptions& opts, const std::string& host, std::string tags) {
  // The subcommand must stay first, because repositoryArgs inserts its option right after it.
  // Grouping by host and tags lets restic find a parent snapshot even when the selected paths have
  // changed.
  Args a{"backup", "--json", "--host", host, "--tag", std::move(tags), "--group-by", "host,tags"};
  if (opts.UploadLimitKiBps > 0) a.insert(a.end(), {"--limit-upload", std::to_string(opts.UploadLimitKiBps)});
  if (!opts.Compression.empty()) a.insert(a.end(), {"--compression", opts.Compression});
  return a;
}

// Writes the selected files, each followed by a zero byte, to a new
// temporary file; returns its path.
Result<std::string> writeFileList(const std::vector<std::string>& files, FileSystem& fs) {
  std::string path;
  auto fd = fs.createTemp(systemTempDir(), "velmora-files-", 0600, path);
  if (!fd) return fail(fd.error());
  // Written through a 4 KiB buffer; the first write error sticks.
  std::string buf;
  buf.reserve(4096);
  Error writeErr;
  auto flush = [&] {
    if (!writeErr && !buf.empty()) writeErr = fs.writeAll(*fd, buf, path);
    buf.clear();
  };
  auto put = [&](std::string_view s) {
    while (!s.empty()) {
      // A full buf is flushed at once, so k is at least 1 and the loop ends. A 5000-byte name on
      // an empty buffer gives a piece of 4096 bytes, a flush, and 904 bytes left in buf.
      size_t k = std::min(s.size(), 4096 - buf.size());
      buf.append(s.substr(0, k));
      s.remove_prefix(k);
      if (buf.size() == 4096) flush();
    }
  };
  for (const auto& f : files) {
    if (writeErr) break;
    put(f);
    // The length is explicit because a view made from the bare literal would be empty. A zero byte
    // is the separator since a file name may hold a line break.
    put(std::string_view("\0", 1));
  }
  flush();
  Error closeErr = fs.close(*fd, path);
  if (writeErr || closeErr) {
    std::ignore = fs.remove(path);  // best effort: the write's failure is the one to report
    return fail(Join(writeErr, closeErr));
  }
  return path;
}

}  // namespace

outputResult readOutput(Reader& stream, const ProgressFunc& progress) {
  outputResult out;
  auto summary = [&](std::string_view l) {
    backupSummary s;
    // Decoded into a local first, so a line that fails halfway cannot spoil a summary already
    // held. One without a snapshot ID is dropped, and the callers then report that no snapshot was
    // made.
    if (decodeSummary(l, s) && s.MessageType == "summary" && !s.SnapshotID.empty()) out.summary = std::move(s);
  };
  auto status = [&](std::string_view l) {
    Progress p;
    if (decodeStatus(l, p)) progress(p);
  };
  out.err = readMessages(stream, summary, progress ? status : std::function<void(std::string_view)>());
  return out;
}

// The caller runs cleanup once restic has ended, and fs must outlive the result because cleanup
// may hold a reference to it. A failed call leaves the caller nothing to clean up.
Result<backupArgsResult> backupArgs(const BackupOptions& opts, const selection::Selection& sel, const std::string& host,
                                    bool useSnapshot, FileSystem& fs) {
  backupArgsResult r;
  r.args = backupHead(opts, host, "velmora,policy=" + opts.PolicyID);
  if (opts.Full) r.args.push_back("--force");
  // restic accepts --use-fs-snapshot only on Windows. Where no snapshot can
  // be made (no VSS, no administrator) it says so and reads the files as
  // they are.
  if (useSnapshot && kFsSnapshots) r.args.push_back("--use-fs-snapshot");
  if (sel.Filtered) {
    auto path = writeFileList(sel.Files, fs);
    if (!path) return fail(path.error());
    r.args.insert(r.args.end(), {"--files-from-raw", *path});
    // Best effort: a list left behind is private (0600) and harms no later backup.
    r.cleanup = [&fs, p = *path] { std::ignore = fs.remove(p); };
    return r;
  }
  r.args.push_back("--");
  r.args.insert(r.args.end(), sel.Paths.begin(), sel.Paths.end());
  r.cleanup = [] {};
  return r;
}

Args commandBackupArgs(const CommandBackupRequest& req, const Args& program) {
  Args a = backupHead(req.Options, req.Hostname, "velmora,policy=" + req.Options.PolicyID + ",db=" + req.Database);
  a.insert(a.end(), {"--stdin-from-command", "--stdin-filename", req.Filename, "--"});
  a.insert(a.end(), program.begin(), program.end());
  return a;
}

backupRun runBackup(const Runner& r, const Context& ctx, const Env& env, const Args& args,
                    const ProgressFunc& progress) {
  backupRun out;
  Command c = command(r, args);
  c.env = env;
  c.pipeStdout = true;
  c.stderrSink = [&out](std::string_view s) {
    out.tail.Write(s);
    out.warnings.Write(s);
  };
  auto p = Process::start(ctx, std::move(c));
  if (!p) {
    const OsError* os = As<OsError>(p.error());
    bool pipe = os && os->op == "pipe";
    out.startErr = pipe ? p.error() : errorf("no se pudo ejecutar restic: %w", p.error());
    return out;
  }
  // Standard output is read to its end before waiting, since a child blocked on a full pipe would
  // not exit.
  outputResult res = readOutput(**p, progress);
  out.waitErr = (*p)->wait();
  out.summary = std::move(res.summary);
  out.readErr = res.err;
  return out;
}

// Joins the plain lines and leaves out restic's JSON: the lines "{}", "a", "" and "b" give "a; b".
// When no plain line remains, the unfiltered text is used instead.
std::string commandError(std::string_view text) {
  std::string kept;
  for (std::string_view raw : split(text, '\n')) {
    std::string_view line = trim(raw);
    if (!line.empty() && line.front() != '{') {
      if (!kept.empty()) kept += "; ";
      kept += line;
    }
  }
  return "el dump falló: " + (kept.empty() ? std::string(text) : kept);
}

Result<BackupResult> Runner::Backup(const Context& ctx, const BackupRequest& req) const {
  Env env = environment(req.Repository);
  // Comes before the file list is written, so a repository failure leaves no temporary file
  // behind.
  if (Error e = ensureRepository(*this, ctx, env)) return fail(e);
  auto args = backupArgs(req.Options, req.Selection, req.Hostname, true);
  if (!args) return fail(args.error());
  // Declared after args and so destroyed before it, which keeps the reference valid. Each return
  // below removes the file list, and by then runBackup has waited for restic.
  struct Cleanup {
    std::function<void()>& fn;
    ~Cleanup() { fn(); }
  } cleanup{args->cleanup};
  backupRun res = runBackup(*this, ctx, env, repositoryArgs(req.Repository, args->args), req.OnProgress);
  if (res.startErr) return fail(res.startErr);
  bool partial = false;
  if (res.waitErr) {
    // Exit code 3 means that restic made a snapshot but could not read some source files. The
    // summary is still required below.
    if (exitCode(res.waitErr) != 3) return fail(errorf("restic backup: %w: %s", res.waitErr, res.tail.String()));
    partial = true;
  }
  if (res.readErr) return fail(res.readErr);
  if (!res.summary) return fail(Error("restic backup terminó sin informar un snapshot"));
  BackupResult out = resultOf(*res.summary);
  if (partial) {
    out.Partial = true;
    out.Warnings = res.warnings.list();
  }
  return out;
}

Result<BackupResult> Runner::BackupCommand(const Context& ctx, const CommandBackupRequest& req) const {
  // Built first, so a command that cannot be launched fails before the repository is opened or
  // created.
  auto program = dumpProgram(req.Env, req.Command);
  if (!program) return fail(program.error());
  Env env = environment(req.Repository);
  if (Error e = ensureRepository(*this, ctx, env)) return fail(e);
  backupRun res =
      runBackup(*this, ctx, env, repositoryArgs(req.Repository, commandBackupArgs(req, *program)), req.OnProgress);
  if (res.startErr) return fail(res.startErr);
  // Exit code 3 is a failure here too: a dump has no partial result.
  if (res.waitErr) {
    // restic names the program it started, env: the user knows the dump program.
    std::string tail = res.tail.String();
    const std::string launcher = "subprocess " + program->front() + ": ";
    for (size_t at; (at = tail.find(launcher)) != std::string::npos;)
      tail.replace(at, launcher.size(), "subprocess " + req.Command.front() + ": ");
    return fail(errorf("%s: %w", commandError(tail), res.waitErr));
  }
  if (res.readErr) return fail(res.readErr);
  if (!res.summary) return fail(Error("restic backup terminó sin informar un snapshot"));
  return resultOf(*res.summary);
}

}  // namespace velmora::restic
