// The agent's Windows service as the service control manager sees it.
#pragma once

#include <functional>
#include <string>

#include "base/duration.h"
#include "uninstall/uninstall.h"

namespace velmora::uninstall {

inline constexpr char kServiceName[] = "velmora-agent";

// Thread safety: one caller at a time.
class SCM : public System {
 public:
  std::string Name = kServiceName;
  Duration StopTimeout{};  // 2 min when zero
  Duration PollEvery{};    // 500 ms when zero

  Result<bool> Installed(const Context& ctx) override;
  // Asks the service to stop, waits for it to have stopped, and deletes it;
  // a service that is not there is nothing to do.
  Error Remove(const Context& ctx) override;
};

}  // namespace velmora::uninstall
