/*
 * Measures processes in two ways: by sampling /proc for one that is still running, and by spawning
 * a command and collecting what the kernel charged to it once it ended. A caller takes two CPU
 * samples and subtracts them to get the cost of a span, while a spawned command yields wall time,
 * CPU, peak memory and exit code in one result. Nothing is kept between calls, so the caller must
 * hold the first sample itself.
 */
#include "measure.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "tests/lab/process.h"

namespace velmora::bench {

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

std::optional<ProcTimes> procTimes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may hold spaces or parentheses itself, so fields
  // are counted from the last closing one.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the command name, numbered as in proc(5): 14 utime, 15
  // stime, 16 cutime, 17 cstime, in clock ticks.
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  double ticks[4] = {};
  for (int i = 3; i <= 17 && fields >> f; ++i)
    if (i >= 14) ticks[i - 14] = std::stod(f);
  // At 100 ticks per second, 250 ticks become 2.5 s. The children's ticks cover only those already
  // waited for.
  double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  return ProcTimes{ticks[0] / hz, ticks[1] / hz, (ticks[2] + ticks[3]) / hz};
}

long statusKiB(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

Result<ChildUsage> runMeasured(const Context& ctx, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, const std::string& outFile,
                               const std::string& errFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  // A group of its own lets the cancel handler signal a whole shell pipeline through the negative
  // pid.
  int rc = lab::spawnInOwnGroup(pid, argv, env, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error(format("cannot start %s: %s", argv[0], std::strerror(rc))));

  int status = 0;
  rusage ru{};
  {
    // Unregistered before the child is reaped: its pid may be reused after.
    auto interrupt = ctx.onCancel([pid] { ::kill(-pid, SIGINT); });
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so its pid stays taken while the handler can still
    // fire; wait4 below then reaps it and fetches its usage.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0)
      if (errno != EINTR) return fail(Error(format("waitid: %s", std::strerror(errno))));
  }
  while (::wait4(pid, &status, 0, &ru) < 0)
    if (errno != EINTR) return fail(Error(format("wait4: %s", std::strerror(errno))));
  ChildUsage u;
  u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Death by a signal is reported as a shell would: SIGINT, signal 2, gives 130.
  u.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  u.user = seconds(ru.ru_utime);
  u.sys = seconds(ru.ru_stime);
  // In KiB on Linux. For a pipeline this is the largest single process among those waited for, not
  // their sum.
  u.maxRssKiB = ru.ru_maxrss;
  return u;
}

}  // namespace velmora::bench
