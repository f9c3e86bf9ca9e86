// The helper process of a self-removal (uninstall-helper): started detached
// by the agent from a copy of its binary, it waits for the agent's word and
// then stops and removes the service and the program's folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "base/fd.h"
#include "base/files.h"
#include "base/oserror.h"
#include "cmd/agent/commands.h"
#include "cmd/agent/flags.h"
#include "uninstall/systemd.h"
#include "uninstall/uninstall.h"

namespace velmora::cmd {

namespace {

// Appends log lines to an open file.
class fileSink : public LogSink {
 public:
  explicit fileSink(Fd fd) : fd_(std::move(fd)) {}
  void write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(fd_.get(), line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  Fd fd_;
};

// velmora-uninstall.log in the temporary folder, 0600. The folder is shared
// with every local user, so a link or someone else's file put there in
// advance is refused; the log then goes to standard error.
std::shared_ptr<LogSink> helperLog() {
  std::string path = systemTempDir() + "/velmora-uninstall.log";
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return std::make_shared<fileSink>(Fd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)));
  ::fchmod(fd.get(), 0600);
  return std::make_shared<fileSink>(std::move(fd));
}

}  // namespace

int uninstallHelper(const std::vector<std::string>& args) {
  std::string dir, pid;
  bool purge = false;
  FlagSet flags(std::cerr);
  flags.stringVar(&dir, "dir", "", "carpeta donde espera la señal del agente");
  flags.boolVar(&purge, "purge", false, "borra también el registro y la configuración");
  flags.stringVar(&pid, "pid", "", "proceso del agente, para frenarlo si no corre como servicio");
  if (flags.parse(args)) return 2;
  if (dir.empty()) {
    std::cerr << "agent: uninstall-helper necesita -dir\n";
    return 2;
  }
  // -pid is accepted for the agent's sake; the agent is stopped through its service.

  auto sys = std::make_shared<uninstall::Systemd>();
  sys->Purge = purge;
  uninstall::Helper h;
  h.Dir = dir;
  h.Purge = purge;
  h.Folders = uninstall::DefaultPlan();
  h.Sys = sys;
  h.Log = Logger(helperLog()).with({{"helper", "uninstall-helper"}});
  h.RemoveDir = uninstall::deleteLater;
  Error err = h.Run(Context::background());
  if (err && !err.same(uninstall::errNotReported)) {
    h.Log.error("la desinstalación falló", {{"error", err}});
    return 1;
  }
  return 0;
}

}  // namespace velmora::cmd
