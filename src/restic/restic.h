// The restic driver: the only place that starts restic. Every operation runs
// one or a few restic children with an environment built from a Repository,
// reads their output and turns it into results and errors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "selection/selection.h"

namespace velmora::restic {

// restic's exit code 10: the repository does not exist.
extern const Error errNoRepository;

// Where and how restic reaches a repository.
struct Repository {
  std::string URL;  // "s3:<endpoint>/<bucket>[/<prefix>]"
  std::string Password;
  std::string Region;
  std::string CredentialsURI;       // the local credentials endpoint
  std::string CredentialsToken;     // what restic presents to it
  std::string ProxyURL;             // all of restic's traffic goes through it when set
  Duration StuckRequestTimeout{0};  // passed to the commands that write, when > 0
};

// Progress of a backup or restore as restic reports it.
struct Progress {
  int64_t BytesDone = 0;
  int64_t FilesDone = 0;
  int64_t TotalBytes = 0;
  int64_t TotalFiles = 0;
  bool TotalKnown = false;  // restic has finished scanning
};

// Called on the thread that reads restic's output, once per status line, in
// order. It must return quickly: restic waits while its output pipe is full.
using ProgressFunc = std::function<void(const Progress&)>;

// How a backup is made; the agent fills it from its job.
struct BackupOptions {
  std::string PolicyID;      // tags the snapshot "policy=<id>"
  bool Full = false;         // re-read every file (--force)
  int UploadLimitKiBps = 0;  // restic's own upload limit; 0: none
  std::string Compression;   // empty: restic's default
};

struct BackupRequest {
  BackupOptions Options;
  restic::Repository Repository;
  selection::Selection Selection;
  std::string Hostname;
  ProgressFunc OnProgress;
};

// Saves the standard output of a program that restic starts itself.
struct CommandBackupRequest {
  BackupOptions Options;
  restic::Repository Repository;
  std::string Hostname;
  std::string Database;              // becomes the tag "db=<name>"
  std::string Filename;              // name of the output inside the snapshot
  std::vector<std::string> Command;  // program first
  std::vector<std::string> Env;      // the program's whole environment (name=value)
  ProgressFunc OnProgress;
};

// What a backup added and changed, counted as the run's result reports it.
using Changes = api::RunChanges;

struct BackupResult {
  std::string SnapshotID;
  int64_t FilesProcessed = 0;
  int64_t BytesProcessed = 0;
  int64_t BytesAdded = 0;  // after compression
  restic::Changes Changes;
  bool Partial = false;               // some sources could not be read
  std::vector<std::string> Warnings;  // when Partial: at most 49 entries
};

struct ForgetRequest {
  restic::Repository Repository;
  std::string PolicyID;
  api::Retention Retention;
};

struct CheckOptions {
  std::string ReadDataSubset;  // passed to restic unchanged
  bool ReadData = false;
  int DownloadLimitKiBps = 0;
};

struct File {
  std::string Path;  // as restic prints it
  int64_t Size = 0;
};

struct RestoreRequest {
  restic::Repository Repository;
  std::string SnapshotID;
  std::vector<std::string> Include;  // empty: everything
  api::RestoreTarget Target;
  int DownloadLimitKiBps = 0;
  ProgressFunc OnProgress;
  // A folder of the snapshot whose content alone goes into the target
  // folder, the include paths then being relative to it; empty: the whole
  // snapshot. Not for the mode "original".
  std::string Folder;
  // Runs of zeros are left as holes, as in sparse files.
  bool Sparse = false;
};

struct RestoreResult {
  int64_t FilesRestored = 0;
  int64_t BytesRestored = 0;
  bool Partial = false;
  std::vector<std::string> Warnings;  // when Partial
};

// What jobs need from restic, so they can run against a substitute.
class Restic {
 public:
  virtual ~Restic() = default;
  [[nodiscard]] virtual Result<BackupResult> Backup(const Context& ctx, const BackupRequest& req) const = 0;
  [[nodiscard]] virtual Result<BackupResult> BackupCommand(const Context& ctx,
                                                           const CommandBackupRequest& req) const = 0;
  // The IDs of the forgotten snapshots.
  [[nodiscard]] virtual Result<std::vector<std::string>> Forget(const Context& ctx, const ForgetRequest& req) const = 0;
  // Bytes freed.
  [[nodiscard]] virtual Result<int64_t> Prune(const Context& ctx, const Repository& repo,
                                              int uploadLimitKiBps) const = 0;
  // Number of stale locks removed.
  [[nodiscard]] virtual Result<int> Unlock(const Context& ctx, const Repository& repo) const = 0;
  virtual Error Check(const Context& ctx, const Repository& repo, const CheckOptions& opts) const = 0;
  virtual Error RepairIndex(const Context& ctx, const Repository& repo) const = 0;
  virtual Result<std::vector<std::string>> Snapshots(const Context& ctx, const Repository& repo) const = 0;
  virtual Result<std::vector<std::string>> SnapshotPaths(const Context& ctx, const Repository& repo,
                                                         const std::string& snapshotID) const = 0;
  virtual Result<std::vector<File>> Files(const Context& ctx, const Repository& repo,
                                          const std::string& snapshotID) const = 0;
  // SHA-256 of one file of a snapshot, 64 lower-case hex digits.
  virtual Result<std::string> DumpHash(const Context& ctx, const Repository& repo, const std::string& snapshotID,
                                       const std::string& path, int downloadLimitKiBps) const = 0;
  // Repository size in bytes.
  virtual Result<int64_t> Stats(const Context& ctx, const Repository& repo) const = 0;
  [[nodiscard]] virtual Result<RestoreResult> Restore(const Context& ctx, const RestoreRequest& req) const = 0;
};

// Runs restic. Holds no state between calls; any number of calls may run at
// the same time. A cancelled context interrupts the running child (SIGINT to
// its process group, SIGKILL after InterruptGrace).
struct Runner : Restic {
  std::string Bin = "restic";  // a path, or a name looked up on PATH
  Duration InterruptGrace{0};  // zero: 30 s

  Runner() = default;
  Runner(std::string bin, Duration grace) : Bin(std::move(bin)), InterruptGrace(grace) {}

  // The version number restic reports, e.g. "0.18.0".
  Result<std::string> Version(const Context& ctx) const;

  [[nodiscard]] Result<BackupResult> Backup(const Context& ctx, const BackupRequest& req) const override;
  [[nodiscard]] Result<BackupResult> BackupCommand(const Context& ctx, const CommandBackupRequest& req) const override;
  [[nodiscard]] Result<std::vector<std::string>> Forget(const Context& ctx, const ForgetRequest& req) const override;
  [[nodiscard]] Result<int64_t> Prune(const Context& ctx, const Repository& repo, int uploadLimitKiBps) const override;
  [[nodiscard]] Result<int> Unlock(const Context& ctx, const Repository& repo) const override;
  Error Check(const Context& ctx, const Repository& repo, const CheckOptions& opts) const override;
  Error RepairIndex(const Context& ctx, const Repository& repo) const override;
  Result<std::vector<std::string>> Snapshots(const Context& ctx, const Repository& repo) const override;
  Result<std::vector<std::string>> SnapshotPaths(const Context& ctx, const Repository& repo,
                                                 const std::string& snapshotID) const override;
  Result<std::vector<File>> Files(const Context& ctx, const Repository& repo,
                                  const std::string& snapshotID) const override;
  Result<std::string> DumpHash(const Context& ctx, const Repository& repo, const std::string& snapshotID,
                               const std::string& path, int downloadLimitKiBps) const override;
  Result<int64_t> Stats(const Context& ctx, const Repository& repo) const override;
  [[nodiscard]] Result<RestoreResult> Restore(const Context& ctx, const RestoreRequest& req) const override;
};

// "s3:<endpoint>/<bucket>[/<prefix>]"; without an endpoint, the public S3
// service's endpoint for the credentials' region.
std::string RepositoryURL(const api::Credentials& creds, std::string_view prefix);

}  // namespace velmora::restic
