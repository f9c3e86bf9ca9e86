// What the run command asks of restic at start: its version and where the
// program lies.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "cmd/agent/run.h"
#include "restic/restic.h"

namespace velmora::cmd {

Result<std::string> resticVersion(const Context& ctx, const std::string& bin) {
  auto [vctx, cancel] = withTimeout(ctx, std::chrono::seconds(30));
  return restic::Runner(bin, std::chrono::seconds(5)).Version(vctx);
}

std::string lookPath(const std::string& bin) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) && ::access(p.c_str(), X_OK) == 0;
  };
  auto absolute = [](const std::string& p) {
    if (p.starts_with('/')) return p;
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + p : std::string();
  };
  if (bin.empty()) return "";
  if (bin.find('/') != std::string::npos) return executable(bin) ? absolute(bin) : "";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + bin;
    if (executable(candidate)) return absolute(candidate);
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace velmora::cmd
