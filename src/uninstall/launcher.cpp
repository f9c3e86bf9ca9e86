#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "uninstall/launch.h"
#include "uninstall/uninstall.h"

namespace velmora::uninstall {

namespace {

std::string baseName(const std::string& path) {
  auto name = std::filesystem::path(std::u8string(path.begin(), path.end())).filename().u8string();
  return std::string(name.begin(), name.end());
}

}  // namespace

Result<Pending> Launcher::Prepare(const Context& ctx, bool purge) const {
  if (!Sys || !Start) return fail(Error("este agente no sabe desinstalarse solo en este sistema"));
  auto installed = Sys->Installed(ctx);
  if (!installed) return fail(errorf("no se pudo ver si el servicio de Velmora está instalado: %w", installed.error()));
  if (!*installed) return fail(Error("el agente no se instaló en este equipo con el instalador de Velmora"));

  auto made = makeHelperDir(TempDir.empty() ? systemTempDir() : TempDir);
  if (!made) return fail(errorf("no se pudo preparar la desinstalación: %w", made.error()));
  const std::string dir = *made;
  std::string program = Exe;
  if (CopyExe) {
    program = dir + "/" + baseName(Exe);
    if (Error e = copyExe(Exe, program)) {
      (void)removeTree(dir);
      return fail(errorf("no se pudo preparar la desinstalación: %w", e));
    }
  }
  std::vector<std::string> args = {"uninstall-helper", "-dir", dir, "-pid", std::to_string(PID ? PID : currentPid())};
  if (purge) args.push_back("-purge");
  if (Error e = Start(program, args, dir)) {
    (void)removeTree(dir);
    return fail(errorf("no se pudo iniciar la desinstalación: %w", e));
  }
  return Pending(dir);
}

}  // namespace velmora::uninstall
