// The agent's service as systemd and dpkg see it, through systemctl and
// dpkg's own commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "uninstall/uninstall.h"

namespace velmora::uninstall {

// Runs a program with its arguments to its end, or until ctx ends: its
// standard output, or why it failed.
using Runner = std::function<Result<std::string>(const Context&, const std::vector<std::string>&)>;
Runner realRunner();

// How long one call of systemctl and of dpkg may take.
inline constexpr Duration kSystemctlLimit = std::chrono::seconds(30);
inline constexpr Duration kDpkgLimit = std::chrono::minutes(5);
// How long the service may take to stop: its unit's TimeoutStopSec (240 s,
// the agent's own stop budget), after which systemd kills it, and a margin.
inline constexpr Duration kStopTimeout = std::chrono::minutes(5);

// Thread safety: one caller at a time.
class Systemd : public System {
 public:
  explicit Systemd(Runner run = realRunner()) : run_(std::move(run)) {}

  Duration StopTimeout{};  // kStopTimeout when zero
  Duration PollEvery{};    // 500 ms when zero
  // A package installation is purged rather than removed.
  bool Purge = false;
  // Every pause; base sleep when empty.
  std::function<bool(const Context&, Duration)> sleeper;

  Result<bool> Installed(const Context& ctx) override;
  // Stops the service (waiting up to StopTimeout); then removes the package
  // that installed it, or else disables it and deletes its unit file. When
  // that fails, the stopped service is started again: the agent stays.
  Error Remove(const Context& ctx) override;

 private:
  Result<std::string> call(const Context& ctx, const std::vector<std::string>& argv, Duration limit);
  Result<std::string> property(const Context& ctx, const std::string& name);
  bool fromPackage(const Context& ctx);
  Error removeUnit(const Context& ctx);

  Runner run_;
};

inline constexpr char kUnit[] = "velmora-agent.service";
inline constexpr char kPackage[] = "velmora-agent";

}  // namespace velmora::uninstall
