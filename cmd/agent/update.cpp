// The start-up side of self-updates: the updater this build may have, and
// settling an update installed by an earlier run (count the new version's
// starts, confirm it on its first heartbeat, or put the old one back).
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/errors.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "buildinfo.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/platform.h"
#include "cmd/agent/run.h"

namespace velmora::cmd {

namespace {

// The agent's side of the updater.
class jobUpdater : public agent::Updater {
 public:
  explicit jobUpdater(update::Updater u) : u_(std::move(u)) {}
  std::pair<bool, Error> Apply(const Context& ctx, const agent::UpdateTarget& t,
                               const std::function<void(const std::string&)>& onStep) override {
    return u_.Apply(ctx, update::Target{t.RunID, t.JobID, t.Version}, onStep);
  }

 private:
  update::Updater u_;
};

bool legacyBuild() { return std::string_view(buildinfo::kEdition) == "legacy"; }

// What the staged binary's selfcheck reads besides its state folder: the
// authorities it trusts and the proxies on the way to the API; on Windows,
// SystemRoot, without which its sockets do not start.
constexpr const char* kPreflightPassed[] = {"PATH",       "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy",
                                            "HTTP_PROXY", "http_proxy",    "NO_PROXY",     "no_proxy",    "SystemRoot"};

}  // namespace

Command preflightCommand(const config& cfg, const std::string& path, const Getenv& getenv) {
  Command c;
  c.program = path;
  c.args = {"selfcheck"};
  // The stored token is what selfcheck uses: no token, and nothing else of
  // this process's environment, goes to a program that is not installed yet.
  std::vector<std::string> env = {"VELMORA_API_URL=" + cfg.apiURL, "VELMORA_STATE_DIR=" + cfg.stateDir};
  // An unset variable and an empty one are treated alike: neither is passed on.
  for (const char* name : kPreflightPassed)
    if (std::string v = getenv(name); !v.empty()) env.push_back(std::string(name) + "=" + v);
  c.env = std::move(env);
  return c;
}

// Builds the check run on a staged binary, which passes when its selfcheck ends without error. cfg
// and getenv are captured by copy because the returned function is called after this one has
// ended.
update::Preflight preflight(const config& cfg, const Getenv& getenv) {
  return [cfg, getenv](const Context& ctx, const std::string& path) -> Error {
    Command c = preflightCommand(cfg, path, getenv);
    auto output = std::make_shared<std::string>();
    auto mu = std::make_shared<std::mutex>();
    // Both streams go to one buffer. The lock keeps appends whole if the two sinks run at once,
    // and the shared pointers keep buffer and mutex alive as long as a sink exists.
    auto collect = [output, mu](std::string_view s) {
      std::lock_guard l(*mu);
      // Keeps the first 65536 bytes: with 65530 held, a piece of 10 adds 6. Later output is
      // dropped without failing the check.
      if (output->size() < 64 << 10) output->append(s.substr(0, (64 << 10) - output->size()));
    };
    c.stdoutSink = collect;
    c.stderrSink = collect;
    c.grace = std::chrono::seconds(5);
    auto p = Process::start(ctx, std::move(c));
    Error err = p ? (*p)->wait() : p.error();
    if (!err) return {};
    std::lock_guard l(*mu);
    return errorf("%w: %s", err, std::string(trim(*output)));
  };
}

std::shared_ptr<agent::Updater> newUpdater(const config& cfg, const std::string& resticPath, const Logger& log) {
  if (std::string_view(buildinfo::kReleaseKey).empty()) return nullptr;
  // Comparing the version with itself only asks whether it can be read: a build whose version
  // cannot be compared gets no updater.
  if (!update::CompareVersions(buildinfo::kVersion, buildinfo::kVersion).second) return nullptr;
  auto key = update::ParsePublicKey(buildinfo::kReleaseKey);
  if (!key) {
    log.warn("el agente no se puede actualizar solo", {{"error", key.error()}});
    return nullptr;
  }
  auto exe = executablePath();
  if (!exe) {
    log.warn("el agente no se puede actualizar solo: no se sabe cuál es su binario", {{"error", exe.error()}});
    return nullptr;
  }
  update::Updater u;
  u.DownloadURL = cfg.downloadURL;
  u.Key = *key;
  u.Version = buildinfo::kVersion;
  u.AgentPath = *exe;
  u.ResticPath = resticPath;
  u.StateDir = cfg.stateDir;
  u.Log = log;
  u.OS = systemName();
  u.Arch = releaseArch(machineName(), legacyBuild());
  u.Check = preflight(cfg, processEnv);
  return std::make_shared<jobUpdater>(std::move(u));
}

void cleanupUpdate(const std::string& agentPath, const std::string& resticPath) {
  update::Cleanup({agentPath, resticPath});
}

// Returns an error in both outcomes: ErrRestart when the old binaries are back, so that the run
// ends and the old version can start, or the wrapped failure when they are not.
Error rollback(const config& cfg, PendingUpdate& pending, const std::string& reason, const Logger& log) {
  log.error("se deshace la actualización del agente", {{"from", pending.From}, {"to", pending.To}, {"reason", reason}});
  if (Error e = update::Rollback(pending, cfg.stateDir, reason))
    return errorf("no se pudo restaurar la versión %s: %w", pending.From, e);
  return agent::ErrRestart;
}

// Without a readable record the result is empty. With one, either this is the new version on trial
// (pending set, failure empty) or the update did not hold (both set); err is set only when this
// start tries a rollback.
ResumedUpdate resumeUpdate(const Context&, const config& cfg, const Logger& log) {
  ResumedUpdate out;
  auto loaded = update::Load(cfg.stateDir);
  if (!loaded) {
    log.warn("no se pudo leer la actualización pendiente", {{"error", loaded.error()}});
    return out;
  }
  if (!*loaded) return out;
  PendingUpdate p = std::move(**loaded);
  auto [diff, ok] = update::CompareVersions(buildinfo::kVersion, p.To);
  // ok is false when the versions cannot be compared, and then diff must not be used. A recorded
  // failure wins even when the versions match.
  if (p.Failure.empty() && ok && diff == 0) {
    p.Attempts++;
    // Attempts 1, 2 and 3 go on; the fourth start makes it 4 and rolls back.
    if (p.Attempts > 3) {
      out.err = rollback(
          cfg, p,
          format("la versión %s arrancó %d veces sin llegar a conectarse con la api: se restauró %s", p.To, 3, p.From),
          log);
      return out;
    }
    // Written before the agent goes on, so a start that crashes later still counts.
    if (Error e = update::Save(cfg.stateDir, p))
      log.warn("no se pudo registrar el arranque de la versión nueva", {{"error", e}});
    out.pending = std::move(p);
    return out;
  }
  out.failure = p.Failure;
  // No reason on record means no rollback was recorded, so the previous binaries are put back
  // here.
  if (out.failure.empty()) {
    out.failure = format("la actualización a %s se interrumpió antes de terminar: el agente sigue en %s", p.To,
                         buildinfo::kVersion);
    if (Error e = update::Restore(p))
      log.error("no se pudieron restaurar los binarios anteriores a la actualización", {{"error", e}});
  }
  log.error("la actualización del agente no quedó instalada", {{"to", p.To}, {"reason", out.failure}});
  out.pending = std::move(p);
  return out;
}

Error clearPendingUpdate(const config& cfg) { return update::Clear(cfg.stateDir); }

UpdateConfirmation::UpdateConfirmation(const Context& runCtx, Canceler cancel, const config& cfg, PendingUpdate pending,
                                       const Logger& log, Duration exitLimit, std::function<void(int)> exitProcess)
    : cfg_(cfg), pending_(std::move(pending)), log_(log) {
  auto watch = withCancel(runCtx);
  Context stop = watch.first;
  stopWatch_ = watch.second;
  // Not derived from runCtx: the watchdog cancels the run and then waits on this context, which
  // would end at once if it followed the run.
  auto gone = withCancel(Context::background());
  Context ended = gone.first;
  ended_ = gone.second;
  // _Exit runs no destructors and no exit handlers, so a stuck thread cannot hold the process
  // back.
  if (!exitProcess) exitProcess = [](int code) { std::_Exit(code); };
  watchdog_ = std::thread([this, stop, ended, cancel, exitLimit, exitProcess] {
    if (stop.waitFor(cfg_.updateConfirmTimeout)) return;  // confirmed, or the run ended
    Error outcome;
    {
      // Held through the whole rollback: a confirm() arriving meanwhile waits, then finds settled_
      // set and leaves the record alone.
      std::lock_guard l(mu_);
      if (settled_) return;
      settled_ = true;
      std::string reason = format("la versión %s no logró conectarse con la api en %s: se restauró %s", pending_.To,
                                  formatDuration(cfg_.updateConfirmTimeout), pending_.From);
      outcome = rollback(cfg_, pending_, reason, log_);
    }
    cancel(outcome);
    // A run ends within moments of its cancellation, unless something in it
    // is stuck where cancelling cannot reach: the old version must start anyway.
    if (ended.waitFor(exitLimit)) return;
    log_.error("el agente no terminó a tiempo después de deshacer la actualización: se corta el proceso",
               {{"waited", exitLimit}});
    exitProcess(cmd::exitCode(outcome));
  });
}

// Both waits of the watchdog are released before the join, which would otherwise block for the
// rest of the timeout or of exitLimit. If neither side has settled the update, its record stays
// and the next start counts again.
UpdateConfirmation::~UpdateConfirmation() {
  stopWatch_();
  ended_();
  watchdog_.join();
}

void UpdateConfirmation::confirm() {
  std::lock_guard l(mu_);
  if (settled_) return;
  settled_ = true;
  stopWatch_();
  if (Error e = update::Clear(cfg_.stateDir))
    log_.warn("no se pudo dar por terminada la actualización", {{"error", e}});
  log_.info("agente actualizado", {{"from", pending_.From}, {"to", pending_.To}});
}

}  // namespace velmora::cmd
