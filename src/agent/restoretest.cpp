// The restore test: proves that backups come back by restoring a few files
// of each snapshot into a private folder and comparing each copy with the
// repository's own bytes.
#include "agent/restoretest.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <random>

#include "agent/agent.h"
#include "base/files.h"
#include "base/format.h"
#include "diskspace/diskspace.h"
#include "restrict/held.h"

namespace velmora::agent {

namespace {

constexpr size_t kMaxTexts = 50;
const char kFolderPrefix[] = "velmora-restore-test-";

// One file chosen for testing and the folder it was restored into.
struct picked {
  std::string snapshot;
  restic::File file;
  std::string dir;
};

// Up to `count` files of the listing worth testing, in a uniformly random order.
std::vector<restic::File> pick(std::vector<restic::File> files, int count, int64_t maxBytes, std::mt19937_64& rng) {
  std::erase_if(files, [&](const restic::File& f) { return f.Size <= 0 || (maxBytes > 0 && f.Size > maxBytes); });
  std::shuffle(files.begin(), files.end(), rng);
  files.resize(std::min(files.size(), static_cast<size_t>(std::max(count, 0))));
  return files;
}

// A folder of the test: made private, and held, so that restic and the
// hashing reach it whatever happens to the folders above it; emptied through
// the hold, then removed by its name.
struct testFolder {
  TempFolder made;
  restrict ::Held held;
  testFolder(TempFolder m, restrict ::Held h) : made(std::move(m)), held(std::move(h)) {}
  testFolder(testFolder&&) = default;
  testFolder& operator=(testFolder&&) = delete;
  ~testFolder() {
    if (!held.path().empty()) std::ignore = held.clear();
  }
};

// The test as it goes: the folders it made live as long as it does.
class restoreTestRun {
 public:
  restoreTestRun(Agent& a, const Context& ctx, const api::Job& job, const restic::Repository& repo, api::RunResult& res,
                 const Logger& log)
      : a_(a), ctx_(ctx), job_(job), repo_(repo), res_(res), log_(log) {}

  // Lists, picks and restores the files of one snapshot.
  Error restore(const std::string& snapshot, const api::RestoreTest& test) {
    auto files = a_.Restic->Files(ctx_, repo_, snapshot);
    if (!files) return files.error();
    auto kept = fitting(pick(std::move(*files), test.Files, test.MaxFileBytes, rng_));
    if (kept.empty()) return {};
    auto dir = TempFolder::make(tempParent(), kFolderPrefix);
    if (!dir) return errorf("no se pudo crear la carpeta temporal: %w", dir.error());
    // Made private, it must still be the agent's when held.
    auto held = restrict ::Held::make(dir->path());
    if (!held) return errorf("no se pudo crear la carpeta temporal: %w", held.error());
    if (!held->ours())
      return errorf("no se pudo crear la carpeta temporal: %s ya no es una carpeta privada del agente", dir->path());
    const std::string& path = dirs_.emplace_back(std::move(*dir), std::move(*held)).held.path();
    restic::RestoreRequest req;
    req.Repository = repo_;
    req.SnapshotID = snapshot;
    req.Target = api::RestoreTarget{"directory", path, ""};
    req.DownloadLimitKiBps = job_.DownloadLimitKiBps;
    req.Sparse = true;
    for (auto& f : kept) {
      req.Include.push_back(literalPattern(f.Path));
      picks_.push_back(picked{snapshot, std::move(f), path});
    }
    // A file left out is found when it is verified.
    auto restored = a_.Restic->Restore(ctx_, req);
    return restored ? Error() : restored.error();
  }

  // Compares every restored copy with the repository's file.
  Error verify() {
    std::vector<std::string>& texts = *res_.Errors;
    for (const auto& p : picks_) {
      auto local = fileHash(restoredCopy(p.dir, p.file.Path));
      if (!local) {
        texts.push_back(resultText(format("%s: no se restauró: %v", p.file.Path, local.error())));
        continue;
      }
      auto stored = a_.Restic->DumpHash(ctx_, repo_, p.snapshot, p.file.Path, job_.DownloadLimitKiBps);
      if (!stored) return stored.error();
      if (*local != *stored) {
        texts.push_back(resultText(format("%s: sha256 distinto del repositorio (restaurado %s, repositorio %s)",
                                          p.file.Path, *local, *stored)));
        continue;
      }
      verified_++;
      bytes_ += p.file.Size;
    }
    return {};
  }

  size_t files() const { return picks_.size(); }
  int64_t verified() const { return verified_; }
  int64_t bytes() const { return bytes_; }

 private:
  std::string tempParent() const { return a_.TempDir.empty() ? systemTempDir() : a_.TempDir; }

  // The files that fit in what the test may still write: half the free
  // space of the temporary folder's volume when the test began, so that it
  // never fills the disk however large the files (holes of sparse files are
  // counted as written). Each file left out for that says so.
  std::vector<restic::File> fitting(std::vector<restic::File> files) {
    if (files.empty()) return files;
    if (!room_) {
      auto usage = a_.disk()->Check({{tempParent(), 0}});
      if (!usage || usage->empty()) {
        log_.warn("no se pudo medir el espacio libre de la carpeta temporal: se prueba sin ese límite",
                  {{"error", usage ? Error("sin volumen") : usage.error()}});
        room_ = std::numeric_limits<int64_t>::max();
      } else {
        room_ = static_cast<int64_t>(std::min<uint64_t>(usage->front().FreeBytes / 2, INT64_MAX));
      }
    }
    std::vector<restic::File> out;
    for (auto& f : files) {
      if (f.Size > *room_) {
        res_.Errors->push_back(
            resultText(format("%s: no se probó: ocupa %s y la prueba solo puede escribir %s más en %s", f.Path,
                              diskspace::Format(static_cast<uint64_t>(f.Size)),
                              diskspace::Format(static_cast<uint64_t>(*room_)), tempParent())));
        continue;
      }
      *room_ -= f.Size;
      out.push_back(std::move(f));
    }
    return out;
  }

  Agent& a_;
  const Context& ctx_;
  const api::Job& job_;
  const restic::Repository& repo_;
  api::RunResult& res_;
  const Logger& log_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::optional<int64_t> room_;  // what the test may still write
  std::vector<testFolder> dirs_;
  std::vector<picked> picks_;
  int64_t verified_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace

std::string literalPattern(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[')
      out += std::string{'[', c, ']'};
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

Error restoreTest(Agent& a, const Context& ctx, const api::Job& job, const restic::Repository& repo,
                  api::RunResult& res, const Logger& log) {
  if (!job.RestoreTest) return Error("la api no indicó qué snapshots probar");
  const api::RestoreTest& test = *job.RestoreTest;
  if (!res.Errors) res.Errors.emplace();
  restoreTestRun run(a, ctx, job, repo, res, log);
  a.event(ctx, job.RunID, api::RunEvent{"restore"}, log);
  for (const auto& point : test.Snapshots.value_or(std::vector<api::RestoreTestPoint>{}))
    if (Error e = run.restore(point.ResticSnapshotID, test)) return e;
  a.event(ctx, job.RunID, api::RunEvent{"verify"}, log);
  if (Error e = run.verify()) return e;
  res.FilesProcessed = run.verified();
  res.BytesProcessed = run.bytes();
  if (res.Errors->size() > kMaxTexts) res.Errors->resize(kMaxTexts);
  log.info("prueba de restauración", {{"files", static_cast<int64_t>(run.files())},
                                      {"verified", run.verified()},
                                      {"errors", static_cast<int64_t>(res.Errors->size())}});
  return {};
}

}  // namespace velmora::agent
