// Runs the built agent against the fake API with a 1 s heartbeat and no
// work, and prints what it costs while idle.
//
//   agent_idle_bench [seconds]   (60 by default)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  velmora::testing::TempDir dir("velmora-bench");
  velmora::lab::FakeAPI api(dir.path());
  velmora::testing::AgentProcess agent(
      {.binary = AGENT_BIN, .apiURL = api.url(), .caFiles = {api.caFile()}, .dir = dir.path()},
      {"run", "-heartbeat-interval", "1s"});
  if (!agent.log().waitFor("agente iniciado", 30s)) {
    std::fprintf(stderr, "the agent did not start\n");
    return 1;
  }
  // Measure from the first heartbeat on: start-up (registration, restic) is not idle time.
  api.waitForCount("POST", "/agent/heartbeat", 1, 30s);
  double cpu0 = cpuSeconds(agent.pid());
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = cpuSeconds(agent.pid()) - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string status = "/proc/" + std::to_string(agent.pid()) + "/status";
  long rss = field(status, "VmRSS"), hwm = field(status, "VmHWM"), anon = field(status, "RssAnon"),
       file = field(status, "RssFile");
  size_t beats = api.requests("POST", "/agent/heartbeat").size();
  size_t claims = api.requests("POST", "/agent/jobs/claim").size();

  std::printf("idle agent, heartbeat 1s, %.0f s measured\n", wall);
  std::printf("  heartbeats %zu, claims %zu, TCP connections %d\n", beats, claims, api.connections());
  std::printf(
      "  resident memory  %.1f MiB (peak %.1f MiB): %.1f MiB private, %.1f MiB mapped files "
      "(program and shared libraries)\n",
      rss / 1024.0, hwm / 1024.0, anon / 1024.0, file / 1024.0);
  std::printf("  database clients mapped: libmariadb %s, libpq %s\n", maps(agent.pid(), "libmariadb") ? "yes" : "no",
              maps(agent.pid(), "libpq") ? "yes" : "no");
  std::printf("  CPU time         %.2f s = %.3f %% of one core\n", cpu, 100.0 * cpu / wall);
  return 0;
}
