/*
 * Reads process figures from /proc and uses up this process's descriptors. The constructor lowers
 * the soft limit, then duplicates descriptor 0 until that fails; the destructor closes the
 * duplicates and puts the limit back.
 */
#include "tests/support/procstats.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::testing {
namespace {

int64_t statusField(pid_t pid, const std::string& name) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
  // stoll skips leading blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
  return -1;
}

}  // namespace

int threadCount(pid_t pid) { return static_cast<int>(statusField(pid, "Threads")); }
int64_t residentKiB(pid_t pid) { return statusField(pid, "VmRSS"); }

NoFreeDescriptors::NoFreeDescriptors() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  softLimit_ = lim.rlim_cur;
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  // The limit is one above the highest number allowed. With 9 the highest open, it becomes 17,
  // leaving 10 to 16 and any gaps below to fill, a short loop.
  lim.rlim_cur = static_cast<rlim_t>(highest) + 8;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
}

NoFreeDescriptors::~NoFreeDescriptors() {
  for (int fd : held_) ::close(fd);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = softLimit_;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace velmora::testing
