/*
 * Starts the agent's uninstall in a separate helper program. Prepare asks Sys whether the service
 * is installed, makes a fresh folder, copies the binary there when CopyExe is set, and hands
 * program, arguments and folder to Start. The Pending it returns carries that folder; if copying
 * or starting fails, the folder is removed again.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "uninstall/uninstall.h"

namespace velmora::uninstall {

namespace {

// Copies the binary into a file created for it alone (0700).
Error copyExe(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return osError("open", from, errno);
  // O_EXCL makes an existing file or link of that name an error, so nothing already there is
  // written through.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out) return osError("open", to, errno);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("read", from, errno);
    if (n == 0) break;
    // write may take less than it was given: if 4096 of 65536 bytes go out, the next call starts
    // at buf + 4096 with 61440 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return osError("write", to, errno);
      done += w;
    }
  }
  // Closed by hand because some write errors show only at close. release gives up the descriptor
  // first, so Fd does not close it again.
  if (::close(out.release()) != 0) return osError("close", to, errno);
  return {};
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<Pending> Launcher::Prepare(const Context& ctx, bool purge) const {
  if (!Sys || !Start) return fail(Error("este agente no sabe desinstalarse solo en este sistema"));
  auto installed = Sys->Installed(ctx);
  if (!installed) return fail(errorf("no se pudo ver si el servicio de Velmora está instalado: %w", installed.error()));
  if (!*installed) return fail(Error("el agente no se instaló en este equipo con el instalador de Velmora"));

  std::string pattern = (TempDir.empty() ? systemTempDir() : TempDir) + "/velmora-uninstall-XXXXXX";
  // mkdtemp creates the folder with mode 0700 and replaces the six X's in pattern itself, which
  // afterwards holds the real name.
  if (!::mkdtemp(pattern.data()))
    return fail(errorf("no se pudo preparar la desinstalación: %w", osError("mkdtemp", pattern, errno)));
  const std::string dir = pattern;
  std::string program = Exe;
  if (CopyExe) {
    program = dir + "/" + baseName(Exe);
    if (Error e = copyExe(Exe, program)) {
      (void)removeTree(dir);
      return fail(errorf("no se pudo preparar la desinstalación: %w", e));
    }
  }
  // A PID of zero stands for the current process.
  std::vector<std::string> args = {"uninstall-helper", "-dir", dir, "-pid", std::to_string(PID ? PID : ::getpid())};
  if (purge) args.push_back("-purge");
  if (Error e = Start(program, args, dir)) {
    (void)removeTree(dir);
    return fail(errorf("no se pudo iniciar la desinstalación: %w", e));
  }
  // On success the folder stays, since the helper was started with it.
  return Pending(dir);
}

}  // namespace velmora::uninstall
