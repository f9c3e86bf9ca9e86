// What a process costs: CPU time and memory read from /proc while it runs,
// and what the launcher reports of a child it reaped.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::bench {

// CPU time of a live process, in seconds: its own (all its threads) and that
// of its children it has already reaped.
struct ProcTimes {
  double user = 0, sys = 0;
  double children = 0;
  double own() const { return user + sys; }
};
std::optional<ProcTimes> procTimes(pid_t pid);

// A "Name:   123 kB" field of /proc/<pid>/status, in KiB (-1 when missing).
long statusKiB(pid_t pid, const std::string& name);

struct ChildUsage {
  int exitCode = -1;                   // 128 + signal when a signal ended it
  double user = 0, sys = 0, wall = 0;  // seconds
  long maxRssKiB = 0;
  double cpu() const { return user + sys; }
};

// Runs argv with exactly env in a process group of its own, standard output
// and error into files, and reports what it used. When ctx ends the group
// gets SIGINT (and SIGKILL after the launcher's grace period).
Result<ChildUsage> runMeasured(const Context& ctx, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, const std::string& outFile,
                               const std::string& errFile);

}  // namespace velmora::bench
