// The run command: settles the registration, describes the machine and runs
// the agent until the process is told to stop.
#include "cmd/agent/run.h"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "agent/agent.h"
#include "api/client.h"
#include "base/format.h"
#include "browse/browse.h"
#include "buildinfo.h"
#include "cmd/agent/commands.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/platform.h"
#include "osversion/osversion.h"
#include "restic/restic.h"
#include "runas/runas.h"

namespace velmora::cmd {

namespace {

// Feeds both the declared capabilities and the choice to give the agent a browser, so the two
// agree.
constexpr bool kBrowsingAvailable = true;

bool legacyEdition() { return std::string_view(buildinfo::kEdition) == "legacy"; }

// Creates the tools folder; a failure is only a warning.
void makeToolsDir(const config& cfg, const Logger& log) {
  if (Error e = dbtools::MakeDir(cfg.toolsDir))
    log.warn("no se pudo crear la carpeta de herramientas del agente", {{"dir", cfg.toolsDir}, {"error", e}});
}

}  // namespace

// Starts from the fixed list and appends in a set order: edition, update, uninstall, browsing. A
// part that is absent adds nothing, while one that is present but switched off adds a "-disabled"
// name, so the receiver can tell the two apart. For example, a full edition with an updater, no
// uninstaller, remoteUpdate off and fsBrowse on adds self-update-disabled, fs-browse and
// user-folders.
std::vector<std::string> declaredCapabilities(const config& cfg, bool hasUpdater, bool hasUninstaller, bool legacy,
                                              bool browsingAvailable) {
  std::vector<std::string> caps = api::Capabilities();
  if (legacy) {
    // Matches toolRegistry, which gives this edition no dump tools to do database work with.
    std::erase(caps, "database");
    caps.push_back("legacy");
  }
  if (hasUpdater) caps.push_back(cfg.remoteUpdate ? "self-update" : "self-update-disabled");
  // The same setting governs updating and uninstalling; there is no separate switch for the
  // latter.
  if (hasUninstaller) caps.push_back(cfg.remoteUpdate ? "self-uninstall" : "self-uninstall-disabled");
  if (browsingAvailable) {
    if (cfg.fsBrowse) {
      caps.push_back("fs-browse");
      caps.push_back("user-folders");
    } else {
      caps.push_back("fs-browse-disabled");
    }
  }
  return caps;
}

std::shared_ptr<agent::ToolRegistry> toolRegistry(const config& cfg, bool legacy, const Logger& log) {
  if (legacy) return nullptr;
  dbtools::Detector d;
  d.Dir = cfg.toolsDir;
  // The logger is captured by value because the callback moves into the registry and runs after
  // this function has returned.
  d.Refused = [log](const std::string& path, const Error& why) {
    log.warn("herramienta de la carpeta del agente rechazada: no se ejecuta", {{"path", path}, {"error", why}});
  };
  return agent::dumpToolRegistry(std::move(d));
}

std::string downloadHost(const std::string& url) {
  auto sep = url.find("://");
  // A missing scheme, or an empty one as in "://host", yields no host.
  if (sep == std::string::npos || sep == 0) return "";
  std::string_view rest = std::string_view(url).substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

namespace {

// Where the self-update will find restic to replace it with the agent.
std::string resticPathOf(const config& cfg) {
  // Resolves symbolic links, so that the updater gets the real file rather than a link to it. A
  // program that is not found gives an empty path, and one that cannot be resolved keeps the path
  // as looked up.
  std::string path = lookPath(cfg.resticBin);
  if (path.empty()) return path;
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  return ec ? path : real.string();
}

// The identity the agent runs with, in the heartbeat's fields.
runas::Identity describeAccount(api::Heartbeat& hb, const Logger& log) {
  // Stays at its defaults, like the heartbeat's fields, when the user cannot be determined; the
  // run goes on with a warning.
  runas::Identity id;
  if (auto who = runas::Current()) {
    id = *who;
    hb.RunAsUser = id.User;
    hb.RunAsID = id.ID;
    hb.Elevated = id.Elevated;
    hb.NetworkAccount = id.NetworkAccount;
    hb.RunMode = id.Mode;
  } else {
    log.warn("no se pudo averiguar con qué usuario corre el agente", {{"error", who.error()}});
  }
  return id;
}

// Everything of the run after the pending update was looked at: the agent,
// built and run until ctx ends.
Error runAgent(const Context& ctx, const config& cfg, const Logger& log, const RunHooks& hooks,
               const ResumedUpdate& resumed, UpdateConfirmation* confirmation) {
  // Comes first because the agent needs the token and ID it yields. A failure ends the run before
  // anything else is prepared.
  auto st = registerAgent(ctx, cfg, log);
  if (!st) return st.error();

  // Remains empty when restic does not answer. That is only a warning, so the agent still starts
  // and reports the empty version.
  std::string restic;
  if (auto v = resticVersion(ctx, cfg.resticBin))
    restic = *v;
  else
    log.warn("no se encontró restic", {{"bin", cfg.resticBin}, {"error", v.error()}});
  const std::string resticPath = resticPathOf(cfg);
  std::shared_ptr<agent::Updater> updater = newUpdater(cfg, resticPath, log);
  const bool hasUpdater = updater != nullptr;
  if (hasUpdater) {
    auto exe = executablePath();
    // Uses the same resolved restic path as the updater, so leftovers are looked for beside the
    // file that an update replaces.
    cleanupUpdate(exe ? *exe : "", resticPath);
  }
  std::shared_ptr<agent::Uninstaller> uninstaller = newUninstaller(ctx, log);
  const bool hasUninstaller = uninstaller != nullptr;

  api::Heartbeat hb;
  hb.Version = buildinfo::kVersion;
  hb.Hostname = hostname();
  hb.OS = systemName();
  hb.OSVersion = osversion::Get();
  hb.ResticVersion = restic;
  hb.Capabilities = declaredCapabilities(cfg, hasUpdater, hasUninstaller, legacyEdition(), kBrowsingAvailable);
  hb.DownloadHost = downloadHost(cfg.downloadURL);
  if (cfg.legacyDownloadURL)
    log.info("la configuración tiene el dominio anterior de las descargas: se usa el nuevo",
             {{"configured", buildinfo::kLegacyDownloadURL}, {"downloadUrl", cfg.downloadURL}});
  runas::Identity id = describeAccount(hb, log);
  makeToolsDir(cfg, log);

  log.info("agente iniciado", {{"agentId", st->AgentID},
                               {"version", buildinfo::kVersion},
                               {"restic", restic},
                               {"remoteUpdate", hasUpdater && cfg.remoteUpdate},
                               {"remoteUninstall", hasUninstaller && cfg.remoteUpdate},
                               {"downloadUrl", cfg.downloadURL},
                               {"user", id.User},
                               {"elevated", id.Elevated},
                               {"mode", id.Mode},
                               {"toolsDir", cfg.toolsDir}});

  agent::Agent a;
  // Takes the token from the settled state, not from cfg: after a redemption the permanent token
  // exists only there.
  a.API = std::make_shared<api::Client>(cfg.apiURL, st->Token);
  a.Restic = std::make_shared<restic::Runner>(cfg.resticBin, Duration::zero());
  a.ID = st->AgentID;
  a.Heartbeat = hb;
  a.Log = log.with({{"agentId", st->AgentID}});
  a.HeartbeatInterval = cfg.heartbeatInterval;
  a.PollInterval = cfg.pollInterval;
  a.ProgressInterval = cfg.progressInterval;
  a.StateDir = cfg.stateDir;
  // Needs a.Log to be set already, so that warnings about refused tools carry the agent's ID.
  a.Tools = toolRegistry(cfg, legacyEdition(), a.Log);
  a.OnAlive = hooks.alive;
  a.AliveEvery = hooks.aliveEvery;
  // With remote updating off the agent receives neither object, although both may exist; the
  // heartbeat then declares them as disabled.
  if (cfg.remoteUpdate) a.Uninstaller = uninstaller;
  if (cfg.remoteUpdate) a.Updater = updater;
  if (kBrowsingAvailable && cfg.fsBrowse) a.Browser = std::make_shared<browse::Lister>();

  // An update that did not stay installed is reported now, before Run takes over until ctx ends.
  // The pending record supplies the run's ID and is dropped afterwards so that the next start does
  // not report it again.
  if (!resumed.failure.empty() && resumed.pending) {
    // A failed report is logged by the agent; the record goes either way.
    std::ignore = a.ReportFailure(ctx, resumed.pending->RunID, resumed.failure);
    if (Error e = clearPendingUpdate(cfg)) log.warn("no se pudo descartar la actualización pendiente", {{"error", e}});
  }
  // The raw pointer stays valid for as long as the agent can call it: runWith owns the object and
  // destroys it only after this function has returned.
  if (confirmation) a.OnHeartbeat = [confirmation] { confirmation->confirm(); };
  return a.Run(ctx);
}

}  // namespace

Error run(const Context& ctx, const config& cfg, const Logger& log) { return runWith(ctx, cfg, log, {}); }

// Settles an earlier update first, then runs the agent under a context of its own, which the
// confirmation can cancel without touching the caller's. The final error is chosen from two
// sources: the reason that context was cancelled and what runAgent returned.
Error runWith(const Context& ctx, const config& cfg, const Logger& log, const RunHooks& hooks) {
  ResumedUpdate resumed = resumeUpdate(ctx, cfg, log);
  // Also carries ErrRestart after a rollback, so the old version gets its restart without this
  // process registering or starting the agent.
  if (resumed.err) return resumed.err;

  auto [runCtx, cancelRun] = withCancel(ctx);
  // Armed before anything that could hang, and the last of the run to go: a
  // new version that does not reach the API in time is rolled back, and its
  // process ends, wherever it is stuck.
  std::unique_ptr<UpdateConfirmation> confirmation;
  // Needed only for an update still on trial. One that already failed has a pending record too,
  // but runAgent reports it instead.
  if (resumed.pending && resumed.failure.empty())
    confirmation = std::make_unique<UpdateConfirmation>(runCtx, cancelRun, cfg, *resumed.pending, log);
  Error err = runAgent(runCtx, cfg, log, hooks, resumed, confirmation.get());
  // A rollback's outcome wins over what its cancellation made the run say.
  Error cause = runCtx.done() ? runCtx.cause() : Error();
  // Called after the cause was read, since cancelling earlier would make an ordinary end look like
  // a cancelled run.
  cancelRun();
  // ErrCanceled stands for a plain stop and is passed over, leaving runAgent's own result to
  // decide. Another cause, such as ErrRestart, is returned even if the agent ended without an
  // error.
  if (cause && !cause.same(ErrCanceled)) return cause;
  if (err) return err;
  log.info("agente detenido");
  return {};
}

}  // namespace velmora::cmd
