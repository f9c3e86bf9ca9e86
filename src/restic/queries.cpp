/*
 * Answers questions about a repository by running a restic command and then parsing its JSON or
 * hashing its bytes. Snapshot lists and stats go through run and arrive as one string, which the
 * parse functions turn into values. File listings and dumps go through runStream, so their output
 * is handled piece by piece and never held whole as text. A snapshot ID from the caller is checked
 * before restic starts, and a failed command is reported before its output is used.
 */
#include "base/format.h"
#include "restic/internal.h"

namespace velmora::restic {

namespace {

Error snapshotsError(const Error& e) { return errorf("salida inesperada de `restic snapshots`: %w", e); }

// The snapshots array of `restic snapshots --json`; null counts as empty.
Result<std::vector<nlohmann::json>> snapshotObjects(std::string_view out) {
  auto doc = parseDocument(out);
  if (!doc) return fail(snapshotsError(doc.error()));
  std::vector<nlohmann::json> objs;
  if (doc->is_null()) return objs;
  if (!doc->is_array()) return fail(snapshotsError(shapeError("una lista de snapshots", *doc)));
  for (auto& o : *doc) {
    if (!o.is_object() && !o.is_null()) return fail(snapshotsError(shapeError("un snapshot", o)));
    // A null element becomes an empty object instead of being dropped, so the count still matches
    // restic's array: `[null]` is one snapshot, which parseSnapshotPaths accepts with no paths.
    objs.push_back(o.is_null() ? nlohmann::json::object() : std::move(o));
  }
  return objs;
}

// Returns nothing for a line that is not a file node or has a member readMember rejects. The
// snapshot header and the directories in the output of `restic ls` are skipped this way, not
// reported as errors.
std::optional<File> fileFromLine(std::string_view line) {
  nlohmann::json j = parseLine(line);
  std::string structType, type;
  File f;
  if (!j.is_object() || !readMember(j, "struct_type", structType) || !readMember(j, "type", type) ||
      !readMember(j, "path", f.Path) || !readMember(j, "size", f.Size))
    return std::nullopt;
  if (structType != "node" || type != "file") return std::nullopt;
  return f;
}

}  // namespace

fileListing::fileListing(size_t budget) : budget_(budget) {}

// The budget error stays in err_, so every write after it returns the same error.
Error fileListing::write(std::string_view piece) {
  lines_.write(piece, sink());
  return err_;
}

// Flushes the last line, which can itself exceed the budget, so err_ is checked afterwards. The
// list is moved out: call this once, after the last write.
Result<std::vector<File>> fileListing::finish() {
  lines_.finish(sink());
  if (err_) return fail(err_);
  return std::move(files_);
}

LineSink fileListing::sink() {
  return [this](std::string_view line, bool cut) {
    if (err_) return;
    auto f = cut ? std::nullopt : fileFromLine(line);
    if (!f) return;
    size_t cost = sizeof(File) + f->Path.size();
    // held_ never exceeds budget_, so this subtraction cannot wrap, while held_ + cost could. With
    // a budget of 1000 and 900 held, a cost of 100 still fits and 101 fails.
    if (cost > budget_ - held_) {
      err_ = errorf("el listado del snapshot pasa de %d MiB", budget_ >> 20);
      return;
    }
    held_ += cost;
    files_.push_back(std::move(*f));
  };
}

Result<std::vector<std::string>> parseSnapshotIDs(std::string_view out) {
  auto objs = snapshotObjects(out);
  if (!objs) return fail(objs.error());
  std::vector<std::string> ids;
  for (const auto& o : *objs) {
    std::string id;
    if (!readMember(o, "id", id)) return fail(snapshotsError(shapeError("un texto", o.at("id"))));
    ids.push_back(std::move(id));
  }
  return ids;
}

// Checks the paths of all snapshots before counting them, so a malformed entry is reported ahead
// of a wrong count. Missing or null "paths" give an empty list; a null path inside the list
// becomes an empty string.
Result<std::vector<std::string>> parseSnapshotPaths(std::string_view out, const std::string& snapshotID) {
  auto objs = snapshotObjects(out);
  if (!objs) return fail(objs.error());
  std::vector<std::vector<std::string>> all;
  for (const auto& o : *objs) {
    std::vector<std::string> paths;
    auto it = o.find("paths");
    if (it != o.end() && !it->is_null()) {
      if (!it->is_array()) return fail(snapshotsError(shapeError("una lista de rutas", *it)));
      for (const auto& p : *it) {
        if (p.is_null())
          paths.emplace_back();
        else if (p.is_string())
          paths.push_back(p.get<std::string>());
        else
          return fail(snapshotsError(shapeError("un texto", p)));
      }
    }
    all.push_back(std::move(paths));
  }
  // The caller asked for one ID, so zero entries and two entries both count as not found.
  if (all.size() != 1) return fail(errorf("restic no encontró el snapshot %s", snapshotID));
  return std::move(all[0]);
}

// The result of write can be ignored because finish returns the same stored error. A listing over
// the budget gives an empty list, not the part read so far.
std::vector<File> parseFiles(std::string_view out) {
  fileListing listing;
  (void)listing.write(out);
  auto files = listing.finish();
  return files ? std::move(*files) : std::vector<File>{};
}

Result<int64_t> parseStats(std::string_view out) {
  auto doc = parseDocument(out);
  if (!doc) return fail(errorf("salida de restic stats: %w", doc.error()));
  if (doc->is_null()) return fail(Error("restic stats no informó el tamaño del repositorio"));
  if (!doc->is_object()) return fail(errorf("salida de restic stats: %w", shapeError("un objeto", *doc)));
  auto it = doc->find("total_size");
  // An absent or null size is told apart here, so the type error below is left for a value that is
  // present but unreadable as an integer.
  if (it == doc->end() || it->is_null()) return fail(Error("restic stats no informó el tamaño del repositorio"));
  int64_t size = 0;
  if (!readMember(*doc, "total_size", size))
    return fail(errorf("salida de restic stats: %w", shapeError("un número entero", *it)));
  return size;
}

Result<std::vector<std::string>> Runner::Snapshots(const Context& ctx, const Repository& repo) const {
  auto out = run(*this, ctx, environment(repo), with({"snapshots", "--json"}, kRetryLock), kMaxDocument);
  if (!out) return fail(out.error());
  return parseSnapshotIDs(*out);
}

Result<std::vector<std::string>> Runner::SnapshotPaths(const Context& ctx, const Repository& repo,
                                                       const std::string& snapshotID) const {
  if (Error e = checkSnapshotID(snapshotID)) return fail(e);
  // "--" ends the options, so what follows it is taken as the snapshot and not as a flag.
  Args args = with(with({"snapshots", "--json"}, kRetryLock), {"--", snapshotID});
  auto out = run(*this, ctx, environment(repo), args, kMaxDocument);
  if (!out) return fail(out.error());
  return parseSnapshotPaths(*out, snapshotID);
}

Result<std::vector<File>> Runner::Files(const Context& ctx, const Repository& repo,
                                        const std::string& snapshotID) const {
  if (Error e = checkSnapshotID(snapshotID)) return fail(e);
  fileListing listing;
  Args args = with(with({"ls", "--json"}, kRetryLock), {"--", snapshotID});
  if (Error e = runStream(*this, ctx, environment(repo), args, [&](std::string_view s) { return listing.write(s); }))
    return fail(e);
  return listing.finish();
}

// Hashes the file as restic writes it, so memory use does not grow with the file.
Result<std::string> Runner::DumpHash(const Context& ctx, const Repository& repo, const std::string& snapshotID,
                                     const std::string& path, int downloadLimitKiBps) const {
  if (Error e = checkSnapshotID(snapshotID)) return fail(e);
  Args args = with({"dump"}, kRetryLock);
  // A limit of 0 or less leaves the flag out. It has to be added before "--", or restic would take
  // it for a path.
  if (downloadLimitKiBps > 0) args = with(args, {"--limit-download", std::to_string(downloadLimitKiBps)});
  args = with(args, {"--", snapshotID, path});
  Sha256 hash;
  Error err = runStream(*this, ctx, environment(repo), args, [&hash](std::string_view s) {
    hash.update(s);
    return Error();
  });
  // A dump that fails midway has already fed bytes to the hash, so the digest is returned only
  // once the command has succeeded.
  if (err) return fail(err);
  return hash.hex();
}

Result<int64_t> Runner::Stats(const Context& ctx, const Repository& repo) const {
  // In raw-data mode restic counts the stored blobs, not the size of the files they would restore
  // to.
  auto out = run(*this, ctx, environment(repo), with({"stats", "--mode", "raw-data", "--json"}, kRetryLock));
  if (!out) return fail(out.error());
  return parseStats(*out);
}

}  // namespace velmora::restic
