// What the run command asks of restic at start: its version.
#include <chrono>

#include "cmd/agent/run.h"
#include "restic/restic.h"

namespace velmora::cmd {

Result<std::string> resticVersion(const Context& ctx, const std::string& bin) {
  auto [vctx, cancel] = withTimeout(ctx, std::chrono::seconds(30));
  return restic::Runner(bin, std::chrono::seconds(5)).Version(vctx);
}

}  // namespace velmora::cmd
