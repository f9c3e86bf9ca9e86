// The self-update: downloading a signed release, checking it on this machine,
// swapping the executables in place, and the pending-update record
// (update.json) that lets the next start confirm the update or put the old
// executables back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/logger.h"
#include "base/timefmt.h"

struct evp_pkey_st;

namespace velmora::update {

// The release publisher's public key (ECDSA). Copies share the key; safe to
// use from several threads.
class PublicKey {
 public:
  evp_pkey_st* get() const { return key_.get(); }

 private:
  friend Result<PublicKey> ParsePublicKey(std::string_view text);
  std::shared_ptr<evp_pkey_st> key_;
};

// Base64 of a PKIX DER public key; surrounding white space is ignored.
Result<PublicKey> ParsePublicKey(std::string_view text);

// The sign of a - b (only the sign matters) and whether both texts are
// versions ("v1.2.3", "1.2"; a missing part counts as 0).
std::pair<int, bool> CompareVersions(std::string_view a, std::string_view b);

// "v" + the digits of a target version, or none when it is not one.
std::optional<std::string> NormalizeTarget(std::string_view text);

// An update whose executables were swapped and that is not settled yet.
struct Pending {
  std::string RunID;
  std::string JobID;
  std::string From;
  std::string To;
  std::vector<std::string> Binaries;  // replaced executables, in replacement order
  Time StartedAt{};
  int Attempts = 0;     // starts of the new version so far
  std::string Failure;  // why the update did not stay installed
};

// update.json: keys in order, two-blank indent.
std::string Encode(const Pending& p);
Result<Pending> Decode(std::string_view text);

// Missing gives none without error; an unreadable file is an error.
Result<std::optional<Pending>> Load(const std::string& stateDir);
// Atomic and durable (0600); creates the folder first.
Error Save(const std::string& stateDir, const Pending& p);
// Missing is no error.
Error Clear(const std::string& stateDir);
// Puts every executable of the record back from its ".prev" file, the last
// replaced first; all are attempted, their errors joined. A whole executable
// stays at each path throughout.
Error Restore(const Pending& p);
// Restore, then record the reason. When restoring fails, the record (file and
// value) stays as it was.
Error Rollback(Pending& p, const std::string& stateDir, const std::string& reason);
// Removes what an earlier rollback or download left beside each executable
// (".failed" files, the ".update" folder); errors are ignored.
void Cleanup(const std::vector<std::string>& paths);

// What an update job asks for.
struct Target {
  std::string RunID;
  std::string JobID;
  std::string Version;
};

// Runs the downloaded executable's extra check; the error says why it failed.
using Preflight = std::function<Error(const Context& ctx, const std::string& path)>;

// Downloads, checks and installs a release. Apply is called by one job at a
// time; the fields are set before the first call and not changed after.
struct Updater {
  std::string DownloadURL;
  PublicKey Key;
  std::string Version;     // the running program's
  std::string AgentPath;   // absolute, links resolved
  std::string ResticPath;  // absolute, or empty
  std::string StateDir;
  Preflight Check;  // none: only the version is asked
  Logger Log;
  std::shared_ptr<const http::Client> HTTP;  // none: a client of its own
  std::string OS;                            // in asset names; empty: "windows"
  std::string Arch;                          // in asset names; empty: "386"
  std::function<Time()> now = systemNow;

  // Whether the process must now restart, and why it failed. A failure before
  // the swap leaves the installed executables untouched.
  std::pair<bool, Error> Apply(const Context& ctx, const Target& target,
                               const std::function<void(const std::string&)>& onStep) const;
};

}  // namespace velmora::update
