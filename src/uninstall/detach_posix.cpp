// Detached children on Linux. Under systemd the program goes into a transient
// unit of its own, because a service's stop kills every process of its
// control group; elsewhere a shell in a new session starts it in the
// background and exits at once, so nobody has to wait for the program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/oserror.h"
#include "uninstall/uninstall.h"

extern char** environ;

namespace velmora::uninstall {

namespace {

// How long the first process may take: systemd-run until the helper runs,
// or the shell until it has put the program in the background.
constexpr auto kStartLimit = std::chrono::seconds(30);

// Waits for pid until the limit; a process that takes longer is killed.
Error waitBounded(pid_t pid, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return osError("waitpid", name, errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Error(name + ": no terminó en 30s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error(name + ": exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return {};
}

// Runs argv in its own session and waits (bounded) for that first process only.
Error spawnSession(const std::vector<std::string>& argv, const std::string& dir) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return osError("posix_spawn", argv[0], rc);
  return waitBounded(pid, argv[0]);
}

// The transient unit is named after the helper's folder, which is unique.
std::string unitName(const std::string& dir) {
  size_t slash = dir.rfind('/');
  return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

}  // namespace

bool systemdRunning() { return ::access("/run/systemd/system", F_OK) == 0; }

Error startDetached(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv;
  if (systemdRunning()) {
    // A transient unit: outside the agent's control group. Type=exec makes
    // systemd-run wait until the program really runs, so a start that fails
    // is seen here; KillMode=process lets deleteLater's shell outlive it.
    argv = {"/usr/bin/systemd-run",
            "--quiet",
            "--collect",
            "--property=Type=exec",
            "--property=KillMode=process",
            "--unit",
            unitName(dir),
            "--working-directory",
            dir,
            "--",
            program};
    argv.insert(argv.end(), args.begin(), args.end());
    // No fallback here: anything left in the service's control group dies with its stop.
    return spawnSession(argv, dir);
  }
  // The program and its arguments go as the shell's positional parameters,
  // never into its command text.
  argv = {"/bin/sh", "-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawnSession(argv, dir);
}

Error deleteLater(const std::string& dir) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "(sleep 3; rm -rf -- \"$0\") </dev/null >/dev/null 2>&1 &", dir};
  return spawnSession(argv, "/");
}

}  // namespace velmora::uninstall
