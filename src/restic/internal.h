// Building blocks of the restic operations, shared by the files of this
// module and its tests. Other modules use restic.h only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/lines.h"
#include "base/process.h"
#include "base/reader.h"
#include "restic/restic.h"

namespace velmora::restic {

using Env = std::vector<std::string>;
using Args = std::vector<std::string>;

// --- running children (runner.cpp) ---

// Caps on what the agent holds of restic's output. An honest repository
// stays far below them; past one the child is stopped and the call fails with
// "restic <sub>: la salida pasa de N MiB", so a broken or hostile restic (or
// repository) cannot make the agent grow without bound.
// Short outputs: version, cat config, init, unlock, prune, stats.
constexpr size_t kMaxOutput = 16 * 1024 * 1024;
// Snapshot documents (snapshots, forget, the top of ls): a snapshot names
// every path it was made from, which a filtered selection makes long.
constexpr size_t kMaxDocument = 256 * 1024 * 1024;
// The files of one snapshot kept for the restore test (paths and records).
constexpr size_t kMaxListing = 1024 * 1024 * 1024;

// Takes one piece of a child's standard output; an error stops the child.
using ChunkSink = std::function<Error(std::string_view)>;

// A child of r.Bin with these arguments and the runner's grace period.
Command command(const Runner& r, Args args);
// Runs one command to its end: its standard output (at most max bytes),
// errNoRepository on exit code 10, else "restic <sub>: <failure>: <stderr tail>".
[[nodiscard]] Result<std::string> run(const Runner& r, const Context& ctx, const Env& env, const Args& args,
                                      size_t max = kMaxOutput);
// Like run, with standard output fed to `out` as it comes instead of kept; an
// error from `out` stops the child and is the result.
Error runStream(const Runner& r, const Context& ctx, const Env& env, const Args& args, const ChunkSink& out);
// Opens the repository, creating it when it does not exist.
Error ensureRepository(const Runner& r, const Context& ctx, const Env& env);
// "restic <sub>: <failure>: <tail>"; the subcommand is args[0].
Error commandFailure(const Args& args, const Error& failure, std::string_view tail);

// --- environment and arguments (env.cpp) ---

// The child's environment from the agent's own (`agent`, name=value entries).
Env environment(const Repository& repo, const Env& agent);
Env environment(const Repository& repo);
// Only the agent's variables that every restic command may see (PATH, the
// temporary folders, proxies, certificate stores): never a token of the agent.
Env passedEnvironment();
// The command line restic starts for a dump: the program with exactly `env`
// as its environment, nothing of restic's own.
Result<Args> dumpProgram(const Env& env, const Args& command);
// Waits for a repository lock held by another restic (up to 30 minutes).
extern const Args kRetryLock;
// A snapshot ID as restic names one: 8 to 64 hexadecimal digits (a prefix
// of the full ID) or "latest". Checked before any command that takes one,
// which then gets it after "--", so it can never be read as an option.
Error checkSnapshotID(std::string_view id);
// a followed by more.
Args with(Args a, const Args& more);
// Inserts the stuck-request option after the subcommand when it is set.
Args repositoryArgs(const Repository& repo, Args args);
// h/m/s as restic reads it: 5m0s, 1m30s, 2h0m0s.
std::string resticDuration(Duration d);
// --- what differs between the systems (system_posix.cpp, system_windows.cpp) ---

// Where the three credential-file variables point: a path that cannot exist
// ("/dev/null/velmora"; on Windows the device NUL joined with "velmora").
extern const char* const kNoCredentialsFile;
// Whether restic takes --use-fs-snapshot (its Windows builds only).
extern const bool kFsSnapshots;
// Whether two variable names are the same (on Windows regardless of case).
bool sameVariable(std::string_view a, std::string_view b);
// The folder "restic" in the user's cache folder from the agent's
// environment ($XDG_CACHE_HOME or ~/.cache; on Windows %LocalAppData%); empty
// when that is not known.
std::string resticCacheDir(const Env& agent);
// Appends what the system's programs cannot run without and the list above
// leaves out: on Windows the agent's SYSTEMROOT, as the system's own
// launchers add it; nothing elsewhere.
void systemEntries(Env& out, const Env& agent);
// The value of the last entry of `name` in env; empty when there is none.
std::string lookup(const Env& env, std::string_view name);

// --- error stream (streams.cpp) ---

// Keeps only the last `max` bytes written.
class tailBuffer {
 public:
  explicit tailBuffer(size_t limit) : max(limit) {}
  void Write(std::string_view p);
  // The content without leading and trailing white space.
  std::string String() const;

  size_t max;
  std::string buf;
};

// The longest line of restic's output the agent reads; longer lines are cut
// (warnings, listings) or end the reading (progress messages).
constexpr size_t kMaxLine = 1024 * 1024;

// Collects one warning per error line restic writes to its error stream.
class warningCollector {
 public:
  static constexpr size_t kMaxWarnings = 48;
  void Write(std::string_view p);
  void add(std::string_view line);
  // The warnings, then "y %d errores más" when some were dropped.
  std::vector<std::string> list();

  LineSplitter lines{kMaxLine};
  std::vector<std::string> warnings;
  int dropped = 0;
};

// The warning text of one error-stream line; empty when it is none.
std::string parseWarning(std::string_view line);

// --- reading output (lines.cpp) ---

// A line of restic's JSON messages longer than kMaxLine.
extern const Error errLineTooLong;

// Reads restic's JSON lines to the end, handing each summary line and, when
// `status` is set, each status line to its callback. A line longer than
// kMaxLine (errLineTooLong) ends the handing over, and the rest of the stream
// is read and dropped; a failure is "leyendo la salida de restic: %w".
Error readMessages(Reader& stream, const std::function<void(std::string_view)>& summary,
                   const std::function<void(std::string_view)>& status);

// Reads one member of a JSON object the way restic's messages are decoded:
// absent or null leaves the value alone; a value of another type fails.
bool readMember(const nlohmann::json& obj, const char* key, int64_t& out);
bool readMember(const nlohmann::json& obj, const char* key, std::string& out);
// The JSON value of the text, or a discarded value when it does not parse.
nlohmann::json parseLine(std::string_view line);
// A whole JSON document, with the decoder's message on failure.
Result<nlohmann::json> parseDocument(std::string_view text);
// "se esperaba <what> y llegó <kind of got>".
Error shapeError(const char* what, const nlohmann::json& got);

// --- backups (backup.cpp) ---

struct backupSummary {
  std::string MessageType;
  int64_t FilesNew = 0, FilesChanged = 0, FilesUnmodified = 0;
  int64_t DirsNew = 0, DirsChanged = 0, DirsUnmodified = 0;
  int64_t DataAdded = 0, DataAddedPacked = 0;
  int64_t TotalFilesProcessed = 0, TotalBytesProcessed = 0;
  std::string SnapshotID;
};

struct outputResult {
  std::optional<backupSummary> summary;
  Error err;  // "leyendo la salida de restic: %w"
};
outputResult readOutput(Reader& stream, const ProgressFunc& progress);

struct backupArgsResult {
  Args args;
  std::function<void()> cleanup;  // removes the file list, if any
};
Result<backupArgsResult> backupArgs(const BackupOptions& opts, const selection::Selection& sel, const std::string& host,
                                    bool useSnapshot, FileSystem& fs = FileSystem::real());
// The arguments of a dump's backup; `program` is the dump program's command
// line as restic starts it (dumpProgram).
Args commandBackupArgs(const CommandBackupRequest& req, const Args& program);

struct backupRun {
  std::optional<backupSummary> summary;
  Error readErr, waitErr, startErr;
  tailBuffer tail{4000};
  warningCollector warnings;
};
backupRun runBackup(const Runner& r, const Context& ctx, const Env& env, const Args& args,
                    const ProgressFunc& progress);
std::string commandError(std::string_view text);

// --- queries and maintenance (maintenance.cpp, queries.cpp) ---

Result<Args> forgetArgs(const ForgetRequest& req);
Args checkArgs(const CheckOptions& opts);
Result<std::vector<std::string>> parseForgotten(std::string_view out);
int64_t parsePruned(std::string_view out);
int parseUnlocked(std::string_view out);
Result<std::vector<std::string>> parseSnapshotIDs(std::string_view out);
Result<std::vector<std::string>> parseSnapshotPaths(std::string_view out, const std::string& snapshotID);
std::vector<File> parseFiles(std::string_view out);

// The files of `restic ls --json` output fed in pieces; the output is never
// held whole, a line too long to be a file record is passed over, and the
// records kept (paths and their bookkeeping) stay within `budget` bytes.
class fileListing {
 public:
  explicit fileListing(size_t budget = kMaxListing);
  // The listing's error once the budget is spent (the child is then stopped).
  Error write(std::string_view piece);
  [[nodiscard]] Result<std::vector<File>> finish();

 private:
  LineSink sink();
  LineSplitter lines_{kMaxLine};
  std::vector<File> files_;
  size_t budget_, held_ = 0;
  Error err_;
};
Result<int64_t> parseStats(std::string_view out);

// --- restores (restore.cpp) ---

struct pattern {
  std::string Path;
  bool Fold = false;  // matched regardless of letter case (--iinclude)
  bool operator==(const pattern&) const = default;
};

struct restoreRun {
  std::string Snapshot;  // the ID, or "<ID>:/<drive>"
  std::string Target;
  std::vector<pattern> Include;
  bool operator==(const restoreRun&) const = default;
};

struct restoreSummary {
  int64_t FilesRestored = 0, BytesRestored = 0;
};

std::string snapshotPath(std::string_view path, bool& fold);
std::vector<pattern> patterns(const std::vector<std::string>& include);
Result<std::vector<std::string>> snapshotDrives(const Runner& r, const Context& ctx, const Env& env,
                                                const std::string& snapshotID);
std::vector<std::string> parseDrives(std::string_view out);
std::vector<restoreRun> driveRestores(const std::string& snapshotID, const std::vector<std::string>& drives,
                                      const std::vector<pattern>& include);
// The runs of the mode "original" on this platform.
Result<std::vector<restoreRun>> originalRestores(const Runner& r, const Context& ctx, const Env& env,
                                                 const RestoreRequest& req, const std::vector<pattern>& include);
Args restoreArgs(const restoreRun& run, const RestoreRequest& req);

struct restoreOutput {
  std::optional<restoreSummary> summary;
  Error err;
};
restoreOutput readRestoreOutput(Reader& stream, const ProgressFunc& progress);
// One restic restore: its summary, and whether it exited non-zero after it.
struct restoreRunResult {
  restoreSummary summary;
  bool partial = false;
};
[[nodiscard]] Result<restoreRunResult> restore(const Runner& r, const Context& ctx, const Env& env, const Args& args,
                                               const ProgressFunc& progress, warningCollector& warnings);
// Runs the planned restores one after the other; the first failure ends the call.
[[nodiscard]] Result<RestoreResult> restoreRuns(const Runner& r, const Context& ctx, const Env& env,
                                                const std::vector<restoreRun>& runs, const RestoreRequest& req);

}  // namespace velmora::restic
