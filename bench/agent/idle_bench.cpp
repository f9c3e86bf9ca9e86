// Runs the built agent against the fake API with a 1 s heartbeat and no
// work, and prints what it costs while idle. Given another agent binary (an
// earlier build, say), runs both side by side against the same API over the
// same time and gives their ratios.
//
//   agent_idle_bench [seconds] [reference-agent]   (60 seconds by default)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/lab/fakeapi.h"
#include "tests/support/agentprocess.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;

// A "Name:   123 kB" field of a /proc file, in KiB (-1 when missing).
long field(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

// User plus system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) {
      stime = std::stoul(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Whether the process maps a shared library whose file name holds `part`.
bool maps(pid_t pid, const std::string& part) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// The memory figures of a process, in KiB: resident, private (pages no other
// process shares), anonymous, mapped files.
struct Memory {
  long rss = -1, peak = -1, priv = -1, anon = -1, file = -1;
};

Memory memory(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  Memory m;
  m.rss = field(dir + "/status", "VmRSS");
  m.peak = field(dir + "/status", "VmHWM");
  m.anon = field(dir + "/status", "RssAnon");
  m.file = field(dir + "/status", "RssFile");
  long clean = field(dir + "/smaps_rollup", "Private_Clean"), dirty = field(dir + "/smaps_rollup", "Private_Dirty");
  if (clean >= 0 && dirty >= 0) m.priv = clean + dirty;
  return m;
}

struct Run {
  std::string name;
  std::unique_ptr<velmora::testing::AgentProcess> agent;
  double cpu0 = 0, cpu = 0;
  Memory mem;
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::vector<std::pair<std::string, std::string>> binaries{{"this build", AGENT_BIN}};
  if (argc > 2) binaries.emplace_back("reference", argv[2]);
  velmora::testing::TempDir dir("velmora-bench");
  velmora::lab::FakeAPI api(dir.path());
  std::vector<Run> runs;
  for (const auto& [name, bin] : binaries) {
    std::string home = dir.file(std::to_string(runs.size()));
    std::filesystem::create_directories(home);
    Run r{name};
    r.agent = std::make_unique<velmora::testing::AgentProcess>(
        velmora::testing::AgentSetup{.binary = bin, .apiURL = api.url(), .caFiles = {api.caFile()}, .dir = home},
        std::vector<std::string>{"run", "-heartbeat-interval", "1s"});
    runs.push_back(std::move(r));
  }
  for (auto& r : runs)
    if (!r.agent->log().waitFor("agente iniciado", 30s)) {
      std::fprintf(stderr, "%s: the agent did not start\n", r.name.c_str());
      return 1;
    }
  // Measure from the first heartbeats on: start-up (registration, restic) is not idle time.
  api.waitForCount("POST", "/agent/heartbeat", runs.size(), 30s);
  for (auto& r : runs) r.cpu0 = cpuSeconds(r.agent->pid());
  size_t beats0 = api.requests("POST", "/agent/heartbeat").size();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (auto& r : runs) {
    r.cpu = cpuSeconds(r.agent->pid()) - r.cpu0;
    r.mem = memory(r.agent->pid());
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  size_t beats = api.requests("POST", "/agent/heartbeat").size() - beats0;

  std::printf("idle agent, heartbeat 1s, %.0f s measured; %zu heartbeats in all, %d TCP connections\n", wall, beats,
              api.connections());
  for (const auto& r : runs) {
    std::printf("  %s\n", r.name.c_str());
    std::printf("    resident memory  %.1f MiB (peak %.1f MiB): %.1f MiB anonymous, %.1f MiB mapped files\n",
                mib(r.mem.rss), mib(r.mem.peak), mib(r.mem.anon), mib(r.mem.file));
    std::printf("    private memory   %.1f MiB\n", mib(r.mem.priv));
    std::printf("    database clients mapped: libmariadb %s, libpq %s\n",
                maps(r.agent->pid(), "libmariadb") ? "yes" : "no", maps(r.agent->pid(), "libpq") ? "yes" : "no");
    std::printf("    CPU time         %.2f s = %.3f %% of one core\n", r.cpu, 100.0 * r.cpu / wall);
  }
  if (runs.size() == 2) {
    const Run &a = runs[0], &b = runs[1];
    std::printf("  this build / reference: resident %.2f, private %.2f, CPU %.2f\n",
                double(a.mem.rss) / double(b.mem.rss), double(a.mem.priv) / double(b.mem.priv), a.cpu / b.cpu);
  }
  for (auto& r : runs) r.agent->stop(10s);
  return 0;
}
