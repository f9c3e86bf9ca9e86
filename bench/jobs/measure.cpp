/*
 * Measures processes in two ways: procTimes and statusKiB read a process's figures from /proc,
 * while runMeasured starts a command, waits for it and takes its usage from the launcher. The
 * /proc readers return none or -1 when the entry cannot be opened, as happens once the process has
 * been reaped.
 */
#include "measure.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/format.h"
#include "base/process.h"

namespace velmora::bench {

std::optional<ProcTimes> procTimes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces and parentheses, so the last one marks its end.
  // Skipping ") " makes the state, field 3, the first word read below.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the command name, numbered as in proc(5): 14 utime, 15
  // stime, 16 cutime, 17 cstime, in clock ticks.
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  double ticks[4] = {};
  for (int i = 3; i <= 17 && fields >> f; ++i)
    if (i >= 14) ticks[i - 14] = std::stod(f);
  double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Ticks become seconds: 250 ticks at 100 per second are 2.5 s.
  return ProcTimes{ticks[0] / hz, ticks[1] / hz, (ticks[2] + ticks[3]) / hz};
}

long statusKiB(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The colon keeps a name from matching a longer one that starts with it. atol skips the padding
  // and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

// A command that runs and fails is still a result, with its status in exitCode; an Error means
// that the files or the start failed. argv must not be empty, or at(0) throws.
Result<ChildUsage> runMeasured(const Context& ctx, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, const std::string& outFile,
                               const std::string& errFile) {
  auto out = std::make_shared<std::ofstream>(outFile, std::ios::binary | std::ios::trunc);
  auto err = std::make_shared<std::ofstream>(errFile, std::ios::binary | std::ios::trunc);
  if (!*out || !*err) return fail(Error(format("cannot create %s and %s", outFile, errFile)));
  Command c;
  c.program = argv.at(0);
  c.args.assign(argv.begin() + 1, argv.end());
  c.env = env;
  c.stdoutSink = [out](std::string_view s) { out->write(s.data(), static_cast<std::streamsize>(s.size())); };
  c.stderrSink = [err](std::string_view s) { err->write(s.data(), static_cast<std::streamsize>(s.size())); };
  auto start = std::chrono::steady_clock::now();
  auto p = Process::start(ctx, std::move(c));
  if (!p) return fail(errorf("cannot start %s: %w", argv[0], p.error()));
  Error ended = (*p)->wait();
  ChildUsage u;
  u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  u.exitCode = exitStatus(ended);
  ResourceUsage used = (*p)->usage();
  u.user = std::chrono::duration<double>(used.user).count();
  u.sys = std::chrono::duration<double>(used.system).count();
  u.maxRssKiB = used.maxRssKiB;
  // Closing flushes what is still buffered, so the check below also catches a write that fails
  // only now, such as on a full disk.
  out->close();
  err->close();
  if (!*out || !*err) return fail(Error(format("cannot write %s and %s", outFile, errFile)));
  return u;
}

}  // namespace velmora::bench
