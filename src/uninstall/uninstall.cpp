/*
 * Waits for the agent's word and then removes its service and folders. Pending gives that word by
 * creating "go" or "abort" in the signal folder, which Helper::Run polls. After "go" the service
 * is removed first, and only if that worked are the folders deleted, with retries. RemoveDir, when
 * set, is called last, whether the removal was done, failed or was given up.
 */
#include "uninstall/uninstall.h"

#include <filesystem>

#include "base/format.h"
#include "uninstall/signalfile.h"

namespace velmora::uninstall {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Error errNotReported("la desinstalación no siguió: el agente no llegó a reportarla");
const Error errStopTimeout("el servicio no se detuvo a tiempo");

namespace {

// A path as the file system functions take it, from UTF-8 on every system.
fs::path utf8Path(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }

// An error while looking counts as "not there", so the wait simply polls again.
bool present(const std::string& dir, const char* name) {
  std::error_code ec;
  return fs::exists(utf8Path(dir) / name, ec);
}

// The errors one per line, each still testable.
Error joinLines(const std::vector<Error>& errs) {
  if (errs.empty()) return {};
  // A lone error is returned as it is, without a wrapper.
  if (errs.size() == 1) return errs[0];
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.text();
  return Error::wrap(text, errs);
}

}  // namespace

#ifdef _WIN32
Plan DefaultPlan(const std::function<std::string(const std::string&)>& getenv) {
  // On 64-bit Windows this names the 64-bit folder even for a 32-bit process, for which
  // ProgramFiles would give the x86 one.
  std::string programs = getenv("ProgramW6432");
  if (programs.empty()) programs = getenv("ProgramFiles");
  if (programs.empty()) programs = "C:\\Program Files";
  std::string data = getenv("ProgramData");
  if (data.empty()) data = "C:\\ProgramData";
  // The cache lies inside the purge folder. A purge deletes it first and its parent afterwards,
  // while a plain removal keeps the rest of the parent.
  return Plan{{programs + "\\Velmora", data + "\\Velmora\\cache"}, {data + "\\Velmora"}};
}
#else
Plan DefaultPlan(const std::string& root) {
  return Plan{{root + "/opt/velmora", root + "/var/cache/velmora"}, {root + "/var/lib/velmora", root + "/etc/velmora"}};
}
#endif

// The file's presence is the whole message; the helper does not read its content.
Error Pending::Proceed() const { return writeSignalFile(dir_ + "/go"); }
Error Pending::Abort() const { return writeSignalFile(dir_ + "/abort"); }

Error removeTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(utf8Path(dir), ec);
  if (ec) return Error(format("borrando %s: %s", dir, ec.message()));
  return {};
}

bool Helper::pause(const Context& ctx, Duration d) const { return sleeper ? sleeper(ctx, d) : sleep(ctx, d); }

Error Helper::Run(const Context& ctx) const {
  // The lambda gathers the early returns into one result, so the cleanup below runs after each of
  // them.
  Error err = [&]() -> Error {
    auto word = wait(ctx);
    if (!word) return word.error();
    if (*word == Word::GiveUp) {
      Log.info("desinstalación cancelada: el agente no la llegó a reportar");
      return errNotReported;
    }
    Log.info("desinstalando el agente de Velmora", {{"purge", Purge}});
    if (Error e = remove(ctx)) {
      Log.error("la desinstalación no terminó del todo", {{"error", e}});
      return e;
    }
    Log.info(Purge ? "Agente de Velmora desinstalado, junto con su registro y su configuración."
                   : "Agente de Velmora desinstalado. Se conservan su registro y su configuración.");
    return {};
  }();
  // A failed cleanup is only logged; the result stays that of the removal.
  if (RemoveDir) {
    if (Error e = RemoveDir(Dir))
      Log.warn("no se pudo borrar la carpeta de la desinstalación", {{"dir", Dir}, {"error", e}});
  }
  return err;
}

Result<Helper::Word> Helper::wait(const Context& ctx) const {
  const Duration limit = Wait != Duration::zero() ? Wait : Duration(10min);
  const Duration every = Interval != Duration::zero() ? Interval : Duration(500ms);
  // With the defaults there are up to 1200 looks, from 0 to 599.5 s of counted pauses.
  for (Duration waited{}; waited < limit; waited += every) {
    // "abort" wins over "go": an agent that could not report takes it back.
    if (present(Dir, "abort")) return Word::GiveUp;
    if (present(Dir, "go")) return Word::Go;
    if (!pause(ctx, every)) return fail(ctx.err());
  }
  // Silence means the same as "abort": nothing is removed.
  return Word::GiveUp;
}

// Without a Sys there is no service step and the folders are deleted straight away.
Error Helper::remove(const Context& ctx) const {
  // The program stays whole while its service may still run or its package
  // is still installed: a half-removed agent could neither run nor be removed.
  if (Sys) {
    if (Error e = Sys->Remove(ctx)) {
      Log.warn("no se borró ninguna carpeta: el servicio del agente no se quitó");
      return errorf("no se pudo detener y borrar el servicio de Velmora: %w", e);
    }
  }
  std::vector<Error> errs;
  std::vector<std::string> dirs = Folders.always;
  if (Purge) dirs.insert(dirs.end(), Folders.purge.begin(), Folders.purge.end());
  // A folder that cannot be deleted does not keep the next ones from being tried; the errors are
  // collected.
  for (const auto& dir : dirs)
    if (Error e = removeAll(ctx, dir)) errs.push_back(e);
  return joinLines(errs);
}

Error Helper::removeAll(const Context& ctx, const std::string& dir) const {
  const Duration limit = RetryFor != Duration::zero() ? RetryFor : Duration(30s);
  const Duration every = RetryEvery != Duration::zero() ? RetryEvery : Duration(1s);
  // The member hides the free function of the same name, hence the qualified name for the default.
  auto del = removeTree ? removeTree : uninstall::removeTree;
  Error err = del(dir);
  // The defaults allow one attempt and 30 retries a second apart. If the context ends during a
  // pause, the last deletion error is returned, not the context's.
  for (Duration waited{}; err && waited < limit; waited += every) {
    if (!pause(ctx, every)) break;
    err = del(dir);
  }
  return err;
}

}  // namespace velmora::uninstall
