/*
 * Describes a Linux host to the rest of the command: fixed names chosen at compile time, the
 * arguments as given, and what libc and /proc report.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/platform.h"

namespace velmora::cmd {

const char* systemName() { return "linux"; }

const char* machineName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "386";
#endif
}

std::vector<std::string> commandArguments(int argc, char** argv) {
  // With argc 0 there is no program name to skip; both ends are then argv and the result is empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void rawStandardStreams() {}

std::string hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte is held back so the zero fill still ends a name that was truncated.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  if (!realpath("/proc/self/exe", buf)) return fail(osError("realpath", "/proc/self/exe", errno));
  return std::string(buf);
}

}  // namespace velmora::cmd
