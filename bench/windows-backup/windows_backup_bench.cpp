// One file backup by agent.exe with restic.exe under 64-bit Wine, against
// s3rver over TLS on loopback, and what each process of it cost:
//
//   windows_backup_bench BUILD RESTIC.EXE [MiB] [files]   (300 MiB in 300 files by default)
//
// BUILD is the windows-x64 build (agent.exe, velmora_trustroot.exe). The Wine
// prefix and the data (random bytes, on its drive C:) are made once under
// /var/tmp/velmora-windows-backup-bench and kept; the agent's state and the
// storage are new each run. The agent runs below the reaper, which receives
// the restic.exe processes Wine detaches from it and reads their figures from
// the kernel; the agent's own CPU during the job comes from /proc. A record
// of what Wine costs too, not a goal.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "agentjob.h"
#include "base/files.h"
#include "base/signals.h"
#include "measure.h"
#include "tests/support/agentprocess.h"
#include "tests/support/wineprefix.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const char kRoot[] = "/var/tmp/velmora-windows-backup-bench";

double monotonic() { return std::chrono::duration<double>(Steady::now().time_since_epoch()).count(); }
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// One line of the reaper's account.
struct Ended {
  int pid = 0;
  std::string name;
  double at = 0, user = 0, sys = 0;
  long peakKiB = 0;
  double cpu() const { return user + sys; }
};

std::vector<Ended> readUsage(const std::string& file) {
  std::vector<Ended> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    Ended e;
    std::string at, user, sys, peak;
    if (std::getline(f, at, '\t') && (e.pid = std::atoi(at.c_str())) && std::getline(f, e.name, '\t') &&
        f >> e.at >> e.user >> e.sys >> e.peakKiB)
      out.push_back(e);
  }
  return out;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c = 0; in >> c;) out.push_back(c);
  return out;
}

// What each restic.exe below the reaper was asked to do ("backup", "init"):
// Wine shows a program's Windows command line as its own, which carries no
// secret (restic's are in its environment).
void noteCommands(pid_t reaper, std::map<pid_t, std::string>& commands) {
  for (pid_t c : childrenOf(reaper)) {
    if (commands.contains(c)) continue;
    auto comm = readFile("/proc/" + std::to_string(c) + "/comm");
    auto line = readFile("/proc/" + std::to_string(c) + "/cmdline");
    if (!comm || !comm->starts_with("restic.exe") || !line) continue;
    std::replace(line->begin(), line->end(), '\0', ' ');
    std::istringstream words(*line);
    std::string word, what;
    words >> word;  // the program
    while (words >> word && !word.starts_with("-")) what += (what.empty() ? "" : " ") + word;
    if (!what.empty()) commands[c] = what;
  }
}

// The Wine server of the prefix: its costs are shared by every program there.
pid_t wineServer(const std::string& prefix) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto comm = readFile(e.path().string() + "/comm");
    if (!comm || !comm->starts_with("wineserver")) continue;
    auto env = readFile(e.path().string() + "/environ");
    if (env && env->find(std::string("WINEPREFIX=") + prefix + '\0') != std::string::npos) return std::stoi(name);
  }
  return 0;
}

std::string lastLines(const testing::AgentProcess& agent) {
  auto lines = agent.log().lines();
  std::string out;
  for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); i++) out += lines[i] + "\n";
  return out;
}

void row(const char* what, double user, double sys, long peakKiB) {
  std::printf("  %-44s %9.2f %9.2f %9.2f", what, user, sys, user + sys);
  if (peakKiB > 0) std::printf(" %10.1f", mib(peakKiB));
  std::printf("\n");
}

struct Args {
  std::string build, restic;
  int64_t bytes = 300LL << 20;
  int files = 300;
};

int run(const Context& ctx, const Args& a) {
  if (directToStorage())
    return stopped(ctx, Error("VELMORA_BENCH_DIRECT=1 cannot work here: restic.exe under Wine accepts no certificate "
                              "for an IP address"));
  testing::WinePrefix wine(std::string(kRoot) + "/wineprefix");
  if (std::string m = wine.missing(); !m.empty()) return stopped(ctx, Error(m));
  const std::string agentExe = a.build + "/cmd/agent/agent.exe", helper = a.build + "/tests/lab/velmora_trustroot.exe";
  for (const auto& f : {agentExe, helper, a.restic})
    if (!fs::exists(f)) return stopped(ctx, Error("missing " + f));
  fs::create_directories(kRoot);
  if (std::string e = wine.prepare(2min); !e.empty()) return stopped(ctx, Error(e));
  struct EndServer {  // last of all: the authorities leave the store first
    std::string prefix;
    ~EndServer() {
      Command c;
      c.program = "/bin/sh";
      c.args = {"-c", "WINEPREFIX=\"$0\" wineserver -k </dev/null >/dev/null 2>&1; exit 0", prefix};
      (void)runOutput(Context::background(), std::move(c));
    }
  } endServer{wine.dir()};
  auto data = ensureDataset(ctx, wine.unixPath("C:\\velmora-bench"), a.bytes, a.files);
  if (!data) return stopped(ctx, data.error());
  if (Error e = warm(ctx, *data)) return stopped(ctx, e);

  lab::NamedLoopback named = lab::machineLoopback();
  if (named.address.empty()) return stopped(ctx, Error(named.host + " does not resolve to 127.0.0.0/8 only"));
  auto s3 = lab::S3Lab::start({.address = named.address});
  if (!s3) return stopped(ctx, s3.error());
  testing::TempDir work("velmora-winbackup-bench");
  lab::FakeAPI api(work.path(), apiOptions(**s3, "agt_winbench", "winbench-password"));
  // restic.exe checks certificates through Wine, which matches none against
  // an IP address, and trusts only the system's store: the storage by name,
  // its authority in the store.
  struct Trust {
    const testing::WinePrefix& wine;
    std::string helper;
    std::vector<std::string> cas;
    ~Trust() {
      for (const auto& ca : cas) wine.trust(helper, ca, false);
    }
  } trust{wine, helper, {}};
  for (const auto& ca : {api.caFile(), (*s3)->caFile()}) {
    if (std::string e = wine.trust(helper, ca); !e.empty()) return stopped(ctx, Error(e));
    trust.cas.push_back(ca);
  }
  const std::string state = wine.unixPath("C:\\velmora-bench-state");
  fs::remove_all(state);

  const std::string usage = work.file("usage.tsv");
  Command wineCmd = wine.command(agentExe, {"run", "-poll-interval", "1s", "-fs-browse=false"});
  std::vector<std::string> args = {usage, wineCmd.program};
  args.insert(args.end(), wineCmd.args.begin(), wineCmd.args.end());
  testing::AgentProcess agent(
      testing::AgentSetup{.binary = REAPER,
                          .apiURL = api.url(),
                          .dir = work.path(),
                          .stateDir = wine.windowsPath(state),
                          .env = {testing::kWineLocale, "VELMORA_RESTIC_BIN=" + wine.windowsPath(a.restic),
                                  "VELMORA_TOOLS_DIR=" + wine.windowsPath(work.file("tools"))}},
      args);
  if (!waitUntil(ctx, 120s, [&] { return api.requests("POST", "/agent/jobs/claim").size() > 0; }))
    return stopped(ctx, Error("agent.exe did not start polling for jobs:\n" + lastLines(agent)));
  auto children = childrenOf(agent.pid());
  pid_t agentPid = children.empty() ? 0 : children.front(), server = wineServer(wine.dir());
  auto agentStart = procTimes(agentPid), serverStart = procTimes(server);
  if (!agentPid || !agentStart) return stopped(ctx, Error("cannot find agent.exe's process"));

  Json job = {{"kind", "backup"},
              {"runId", "run-winbench"},
              {"jobId", "job-winbench"},
              {"policyId", "pol-winbench"},
              {"policy", {{"type", "incremental"}, {"paths", {wine.windowsPath(data->path)}}, {"recursive", true}}}};
  double t0 = monotonic();
  api.addJob(job);
  std::map<pid_t, std::string> commands;
  if (!waitUntil(ctx, 10min, [&] {
        noteCommands(agent.pid(), commands);
        return !api.requests("POST", "/agent/runs/run-winbench/result").empty();
      })) {
    std::fprintf(stderr, "agent.exe's last lines:\n%s", lastLines(agent).c_str());
    return stopped(ctx, Error("no result from agent.exe"));
  }
  double t1 = monotonic();
  auto agentEnd = procTimes(agentPid), serverEnd = procTimes(server);
  long agentPeak = statusKiB(agentPid, "VmHWM"), agentAnon = statusKiB(agentPid, "RssAnon"),
       agentFile = statusKiB(agentPid, "RssFile");
  Json result = Json::parse(api.requests("POST", "/agent/runs/run-winbench/result").front().body);
  agent.signal(SIGINT);  // Wine's Ctrl+C: the agent's own stop
  auto code = agent.wait(2min);
  if (code != 0) std::fprintf(stderr, "agent.exe ended with %d\n", code ? *code : -1);
  if (result.value("status", "") != "succeeded") return stopped(ctx, Error("the backup failed: " + result.dump()));

  std::vector<Ended> ended = readUsage(usage);
  std::printf("windows backup bench: %.1f MiB in %d files, C:\\ under 64-bit Wine, s3rver over TLS\n",
              static_cast<double>(data->bytes) / (1 << 20), data->files);
  std::printf("  job hand-over to result: %.1f s; restic read %.1f MiB, added %.1f MiB\n", t1 - t0,
              static_cast<double>(result.value("bytesProcessed", int64_t{0})) / (1 << 20),
              static_cast<double>(result.value("bytesAdded", int64_t{0})) / (1 << 20));
  std::printf("  %-44s %9s %9s %9s %10s\n", "process (seconds of CPU)", "user", "system", "total", "peak MiB");
  double resticCPU = 0, backupCPU = 0, wineCPU = 0;
  int winePrograms = 0;
  for (const auto& e : ended) {
    // Wine may post the result before the kernel gives the ended restic.exe back.
    bool inJob = e.at >= t0;
    if (e.name == "restic.exe" && inJob) {
      auto what = commands.find(e.pid);
      row(("restic.exe " + (what == commands.end() ? "(pid " + std::to_string(e.pid) + ")" : what->second)).c_str(),
          e.user, e.sys, e.peakKiB);
      resticCPU += e.cpu();
      if (what != commands.end() && what->second == "backup") backupCPU += e.cpu();
    } else if (e.name == "restic.exe") {
      row("restic.exe outside the job (version probe)", e.user, e.sys, e.peakKiB);
    } else if (e.pid != agentPid && e.pid != agent.pid()) {
      wineCPU += e.cpu();
      ++winePrograms;
    }
  }
  row("agent.exe during the job", agentEnd->user - agentStart->user, agentEnd->sys - agentStart->sys, agentPeak);
  for (const auto& e : ended)
    if (e.pid == agentPid) row("agent.exe, its whole run (Wine's start too)", e.user, e.sys, e.peakKiB);
  if (winePrograms > 0)  // none when the prefix's were already up
    std::printf("  %-44s %29.2f\n", ("Wine's own programs (" + std::to_string(winePrograms) + ")").c_str(), wineCPU);
  if (serverStart && serverEnd)
    std::printf("  %-44s %29.2f\n", "wineserver during the job", serverEnd->own() - serverStart->own());
  double agentCPU = agentEnd->own() - agentStart->own();
  std::printf("agent.exe at the job's end: %.1f MiB private, %.1f MiB mapped files (Wine's and its own DLLs)\n",
              mib(agentAnon), mib(agentFile));
  if (resticCPU > 0) std::printf("agent.exe CPU / restic.exe CPU in the job: %.1f %%\n", 100.0 * agentCPU / resticCPU);
  if (backupCPU > 0) std::printf("agent.exe CPU / restic.exe backup's CPU:  %.1f %%\n", 100.0 * agentCPU / backupCPU);
  return 0;
}

std::optional<Args> parse(int argc, char** argv) {
  if (argc < 3 || argc > 5) return std::nullopt;
  Args a{fs::absolute(argv[1]).string(), fs::absolute(argv[2]).string()};
  char* end = nullptr;
  if (argc > 3) {
    long mib = std::strtol(argv[3], &end, 10);
    if (*end || mib < 1 || mib > 100000) return std::nullopt;
    a.bytes = static_cast<int64_t>(mib) << 20;
  }
  if (argc > 4) {
    long files = std::strtol(argv[4], &end, 10);
    if (*end || files < 1 || files > 1000000) return std::nullopt;
    a.files = static_cast<int>(files);
  }
  return a;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  auto args = velmora::bench::parse(argc, argv);
  if (!args) {
    std::cerr << "usage: windows_backup_bench BUILD RESTIC.EXE [MiB] [files]\n";
    return 2;
  }
  auto [ctx, cancel] = velmora::withCancel({});
  velmora::StopSignals stop(cancel);
  try {
    return velmora::bench::run(ctx, *args);
  } catch (const std::exception& e) {
    std::cerr << "windows_backup_bench: " << e.what() << "\n";
    return 1;
  }
}
