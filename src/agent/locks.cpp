#include "agent/locks.h"

#include "agent/agent.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/oserror.h"
#include "credentials/credentials.h"

namespace velmora::agent {

using namespace std::chrono_literals;


namespace {

const char kMarker[] = "restic-locks.json";
// Bounds each unlock, including those whose context can no longer be cancelled.
constexpr Duration kUnlockLimit = 60s;
constexpr size_t kMaxRemovedLocks = 20;

}  // namespace

// Over the cap the oldest entries go: a 21st entry erases the first.
void removedLocksLog::note(api::RemovedLocks entry) {
  std::lock_guard l(mu_);
  entries_.push_back(std::move(entry));
  if (entries_.size() > kMaxRemovedLocks) entries_.erase(entries_.begin(), entries_.end() - kMaxRemovedLocks);
}

// The list is emptied under the lock, so an entry goes to one caller only. A caller that cannot
// report what it took must hand it back with restore.
std::vector<api::RemovedLocks> removedLocksLog::take() {
  std::lock_guard l(mu_);
  return std::exchange(entries_, {});
}

// Returned entries are older, so they go in front and are the first to be trimmed: 15 returned and
// 8 noted since make 23, and the 3 oldest returned ones are dropped.
void removedLocksLog::restore(std::vector<api::RemovedLocks> entries) {
  if (entries.empty()) return;
  std::lock_guard l(mu_);
  entries.insert(entries.end(), entries_.begin(), entries_.end());
  if (entries.size() > kMaxRemovedLocks) entries.erase(entries.begin(), entries.end() - kMaxRemovedLocks);
  entries_ = std::move(entries);
}

// Strict about shape, so a damaged marker is an error and not mistaken for "nothing pending". A
// missing file, or a missing or null "repositories", is an empty list; one element that is not
// text rejects the whole file.
Result<std::vector<std::string>> loadPendingLocks(const std::string& stateDir) {
  auto text = readFile(joinPath(stateDir, kMarker), 1 << 20);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::vector<std::string>{};
    return fail(text.error());
  }
  auto j = parseJson(*text);
  if (!j) return fail(j.error());
  std::vector<std::string> keys;
  if (!j->is_object()) return fail(Error("restic-locks.json: se esperaba un objeto JSON"));
  auto it = j->find("repositories");
  if (it == j->end() || it->is_null()) return keys;
  if (!it->is_array()) return fail(Error("restic-locks.json: \"repositories\" no es una lista"));
  for (const auto& k : *it) {
    if (!k.is_string()) return fail(Error("restic-locks.json: \"repositories\" no es una lista de textos"));
    keys.push_back(k.get<std::string>());
  }
  return keys;
}

Error savePendingLocks(const std::string& stateDir, const std::vector<std::string>& keys) {
  std::string path = joinPath(stateDir, kMarker);
  if (keys.empty()) {
    Error e = FileSystem::real().remove(path);
    return Is(e, ErrNotExist) ? Error() : e;
  }
  Json j;
  j["repositories"] = keys;
  return writeFileAtomic(stateDir, kMarker, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Returns true when the repository is known to be free, which is what lets a caller drop its key.
// Removing 0 locks counts as free but is neither logged nor noted; a failure returns false and the
// key should stay listed.
bool Agent::unlock(const Context& ctx, const std::string& key, const restic::Repository& repo,
                   const std::string& reason, const Logger& log) {
  auto [uctx, cancel] = withTimeout(ctx, kUnlockLimit);
  auto removed = Restic->Unlock(uctx, repo);
  cancel();
  if (!removed) {
    // A repository that does not exist yet cannot hold locks, so it counts as free.
    if (Is(removed.error(), restic::errNoRepository)) return true;
    log.warn("no se pudo quitar el lock de restic del repositorio",
             {{"repository", key}, {"reason", reason}, {"error", removed.error()}});
    return false;
  }
  if (*removed > 0) {
    log.info("locks de restic quitados", {{"repository", key}, {"locks", *removed}, {"reason", reason}});
    removedLocks_.note(api::RemovedLocks{key, *removed, reason});
  }
  return true;
}

// False means "keep the key": either the job ended for another reason, such as a shutdown, and no
// unlock was tried, or the unlock failed.
bool Agent::unlockCut(const Context& ctx, const std::string& key, const restic::Repository& repo, const Logger& log) {
  Error cause = ctx.cause();
  if (!Is(cause, errCancelRequested) && !Is(cause, errWindowClosed)) return false;
  // The job's context is already done and would end the unlock at once, so it runs detached, still
  // under the 60 s limit. A closed window is reported as "cancelled" too.
  return unlock(withoutCancel(ctx), key, repo, "cancelled", log);
}

// An unreadable marker is logged and left untouched. Removing the last key deletes the file,
// through savePendingLocks.
void Agent::releaseRepository(const std::string& key, const Logger& log) {
  auto keys = loadPendingLocks(StateDir);
  Error err = keys ? Error() : keys.error();
  if (keys) {
    std::erase(*keys, key);
    err = savePendingLocks(StateDir, *keys);
  }
  if (err) log.warn("no se pudo actualizar el marcador de locks de restic", {{"error", err}});
}

// Trouble with the marker is logged but never stops the job. The returned hold captures this, so
// the agent must outlive it.
repositoryHold Agent::holdRepository(const Context& ctx, const std::string& key, const restic::Repository& repo,
                                     const Logger& log) {
  // Without a state directory nothing can be remembered across a restart; what remains is the
  // unlock after a cut.
  if (StateDir.empty()) return repositoryHold([this, ctx, key, repo, log] { unlockCut(ctx, key, repo, log); });
  auto loaded = loadPendingLocks(StateDir);
  std::vector<std::string> keys;
  if (loaded) {
    keys = std::move(*loaded);
  } else {
    log.warn("no se pudo leer el marcador de locks de restic", {{"error", loaded.error()}});
  }
  bool stale = false;
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
    keys.push_back(key);
    if (Error e = savePendingLocks(StateDir, keys))
      log.warn("no se pudo escribir el marcador de locks de restic", {{"error", e}});
  } else {
    // The key was listed already, so an earlier job did not finish its release: its locks are
    // removed before the new job starts. stale records that this failed.
    stale = !unlock(ctx, key, repo, "interrupted", log);
  }
  return repositoryHold([this, ctx, key, repo, log, stale] {
    // After a cut the key goes only if the unlock worked. After a normal end it goes unless the
    // earlier locks are still there, so a later start can try again.
    if (ctx.done()) {
      if (!unlockCut(ctx, key, repo, log)) return;
    } else if (stale) {
      return;
    }
    releaseRepository(key, log);
  });
}

void Agent::recoverLocks(const Context& ctx) {
  if (StateDir.empty() || !Restic || !API) return;
  auto keys = loadPendingLocks(StateDir);
  if (!keys) {
    Log.warn("no se pudo leer el marcador de locks de restic", {{"error", keys.error()}});
    return;
  }
  if (keys->empty()) return;
  Logger log = Log.with({{"repositories", Json(*keys)}});
  log.info("el agente se cortó con un job en curso: se quitan los locks de restic que pudo dejar");
  // The unlocks need repository access, which comes from this server. If it cannot start, the
  // return below leaves the marker as it was for another attempt.
  auto server = credentials::Server::start(
      ctx, [api = API](const Context& c) { return api->Credentials(c); }, log, systemNow, 5s);
  if (!server) {
    log.warn("no se pudieron quitar los locks de restic", {{"error", server.error()}});
    return;
  }
  // Failed keys are collected and saved, so each start retries just those: with [a, b] listed and
  // b failing, [b] remains. If none fails, the empty list removes the file.
  std::vector<std::string> kept;
  for (const auto& key : *keys)
    if (!unlock(ctx, key, repository(**server, key), "interrupted", log)) kept.push_back(key);
  if (Error e = savePendingLocks(StateDir, kept))
    log.warn("no se pudo actualizar el marcador de locks de restic", {{"error", e}});
  (*server)->Close();
}

}  // namespace velmora::agent
