// The dump-tool registry as the heartbeat and the database jobs see it.
#include "agent/agent.h"

namespace velmora::agent {

namespace {

// Adapts dbtools::Registry to the agent's ToolRegistry interface. Calls go straight to the
// registry, except Describe, which depends on the list it is given and not on what the registry
// holds.
class dumpTools : public ToolRegistry {
 public:
  dumpTools(dbtools::Detector d, std::function<Time()> now) : registry_(std::move(d), std::move(now)) {}
  std::vector<api::DumpTool> Refresh(const Context& ctx) override { return registry_.Refresh(ctx); }
  std::pair<std::vector<api::DumpTool>, std::optional<Time>> Snapshot() const override { return registry_.Snapshot(); }
  std::string Describe(const std::vector<api::DumpTool>& tools) const override { return dbtools::Describe(tools); }
  std::optional<api::DumpTool> Find(const std::string& engine) const override { return registry_.Find(engine); }
  std::string Folder() const override { return registry_.Dir(); }

 private:
  dbtools::Registry registry_;
};

}  // namespace

// Takes over both arguments and returns the interface, so callers share ownership without seeing
// the class.
std::shared_ptr<ToolRegistry> dumpToolRegistry(dbtools::Detector detector, std::function<Time()> now) {
  return std::make_shared<dumpTools>(std::move(detector), std::move(now));
}

}  // namespace velmora::agent
